/*
 * Both throwing functions raise the same Fatal and pass on a location that defaults to their
 * caller's line, so the dialog text points there, not here.
 */
#include "fatal.h"

#include <fmt/format.h>

namespace quorvel::app_lib {

void fatal(const std::string& message, std::source_location where) { throw Fatal(message, where); }

void expectation(const std::string& what, const std::string& error, std::source_location where) {
  throw Fatal(fmt::format("{}: {}", what, error), where);
}

std::string fatal_dialog_text(const std::string& message, const std::source_location& where) {
  return fmt::format("{}\n\n(位置:{}:{})", message, where.file_name(), where.line());
}

}  // namespace quorvel::app_lib
