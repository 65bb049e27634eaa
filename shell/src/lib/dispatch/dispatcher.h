// The single entry point of every application command a page invokes. It
// finds the command by its exact name, runs it where the table says (main
// thread at once, or a task on the shared run time) and answers the reply
// exactly once with the JSON result or the error sentence, unchanged.
//
// `dispatch` is called on the main thread. Replies of task commands arrive
// on a run-time thread: the reply function must hand them on itself.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "dispatch/command.h"

namespace quorvel::app_lib::dispatch {

using ReplyFn = std::function<void(CommandResult)>;

// True when the name is one of the commands (the reply then belongs to the
// command, answered now or later); false otherwise, the reply untouched: the
// shell then answers with unknown_command_text.
bool dispatch(App& app, std::string_view name, Json args, ReplyFn reply);

// "Command {} not found".
std::string unknown_command_text(std::string_view name);

// The row of that exact name, or nullptr.
const CommandRow* find_command(std::string_view name);

// Every row, in registration order.
const std::vector<CommandRow>& all_commands();

}  // namespace quorvel::app_lib::dispatch
