// The space commands: the foreground space, the list of spaces, and the space, device and move commands.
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

namespace quorvel::app_lib::space_cmd {

using dispatch::CommandResult;
using dispatch::Json;
using dispatch::CommentCursor;
using dispatch::DeviceAction;

CommandResult set_foreground_space(App& app, const std::string& space_id);
CommandResult get_foreground_space(App& app);
CommandResult list_spaces(App& app);
boost::asio::awaitable<CommandResult> create_space(App& app, const std::string& name);
boost::asio::awaitable<CommandResult> reset_space(App& app, const std::string& space_id);
CommandResult rename_space(App& app, const std::string& space_id, const std::string& name);
CommandResult device_identity(App& app, const std::string& space_id);
CommandResult set_device_alias(App& app, const std::string& space_id, const std::string& device_id, const std::optional<std::string>& alias);
boost::asio::awaitable<CommandResult> move_item_to_space(App& app, const std::string& space_id, const std::string& target_space_id, const std::string& item_id);
boost::asio::awaitable<CommandResult> join_space(App& app, const std::string& server_url, const std::string& code, const std::string& attempt_id);
CommandResult join_space_cancel(App& app);

}  // namespace quorvel::app_lib::space_cmd
