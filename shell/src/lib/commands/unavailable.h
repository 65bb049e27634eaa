// The answer of a command whose function this version does not have yet
// (sync accounts, pairing, joining, backups runs and the like): one sentence
// that says so, naming the command.
#pragma once

#include <string_view>

#include "dispatch/command.h"

namespace quorvel::app_lib {

dispatch::CommandResult not_in_this_version(std::string_view command);

}  // namespace quorvel::app_lib
