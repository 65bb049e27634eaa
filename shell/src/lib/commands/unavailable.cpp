/*
 * Puts the command's name into one fixed sentence and returns it as a failure.
 */
#include "commands/unavailable.h"

#include <fmt/format.h>

namespace quorvel::app_lib {

dispatch::CommandResult not_in_this_version(std::string_view command) {
  return fail(fmt::format("此版本的青札还没有这项功能({}),请等待后续版本", command));
}

}  // namespace quorvel::app_lib
