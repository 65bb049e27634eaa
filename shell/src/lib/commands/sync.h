// The sync commands: the status of a space's sync, accounts, pairing, devices and the server.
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

#include "dispatch/command.h"

namespace quorvel::app_lib::sync_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult sync_status(App& app, const std::string& space_id);
boost::asio::awaitable<CommandResult> sync_create_account(App& app, const std::string& space_id, const std::string& server_url);
boost::asio::awaitable<CommandResult> sync_pair_start(App& app, const std::string& space_id);
boost::asio::awaitable<CommandResult> sync_device_admin(App& app, const std::string& space_id, const std::string& device_id, DeviceAction action);
boost::asio::awaitable<CommandResult> sync_roster_refresh(App& app, const std::string& space_id);
boost::asio::awaitable<CommandResult> sync_pair_join(App& app, const std::string& space_id, const std::string& server_url, const std::string& code);
boost::asio::awaitable<CommandResult> sync_set_server(App& app, const std::string& space_id, const std::string& server_url);
CommandResult sync_recovery_code(App& app, const std::string& space_id);

}  // namespace quorvel::app_lib::sync_cmd
