// The backup commands: status, set-up, runs, listing, verification, restore and the automatic-backup settings.
//
// Each body takes the arguments the dispatcher read, in the command table's
// order, and answers the JSON result or the complete error sentence. Bodies
// of main-thread commands run on the main thread; the others on the shared
// run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/coordinator/auto_status.h"
#include "backup/coordinator/backup_status.h"
#include "dispatch/command.h"

namespace quorvel::app_lib::backup_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

// The records the pages read (`BackupStatusDto`, `BackupAutoStatusDto`).
dispatch::Json backup_status_dto(const backup::coordinator::BackupStatus& status);
dispatch::Json backup_auto_dto(const backup::coordinator::AutoStatus& status);

CommandResult backup_status(App& app);
CommandResult backup_begin_setup(App& app, const std::optional<std::string>& dir);
CommandResult backup_confirm_setup(App& app, const std::string& code);
CommandResult backup_cancel_setup(App& app);
CommandResult backup_set_dir(App& app, const std::string& dir);
boost::asio::awaitable<CommandResult> backup_run(App& app);
boost::asio::awaitable<CommandResult> backup_retry_cleanup(App& app);
CommandResult backup_open_dir(App& app);
CommandResult backup_list(App& app);
boost::asio::awaitable<CommandResult> backup_verify(App& app, const std::string& path);
boost::asio::awaitable<CommandResult> backup_restore(App& app, const std::string& file, const std::string& code);
CommandResult backup_auto_status(App& app);
CommandResult backup_set_auto(App& app, bool enabled);
CommandResult backup_reset_auto(App& app);

}  // namespace quorvel::app_lib::backup_cmd
