// A start-up failure that ends the process: the set-up's refusals (another
// program holds the writer lock, a space can't be opened, …) and broken
// preconditions of the shell. It carries the sentence for the user and the
// place in the source that raised it; the shell's entry catches it, shows
// the error dialog titled "青札无法启动" (outside test mode), writes the text
// to standard error and exits.
//
// Thrown on the main thread during start-up only; a command never throws it.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace quorvel::app_lib {

class Fatal : public std::runtime_error {
 public:
  Fatal(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current());

// The failure with the words that name the step: "{what}: {error}".
[[noreturn]] void expectation(const std::string& what, const std::string& error,
                              std::source_location where = std::source_location::current());

// The dialog's text: the message, a blank line, then "(位置:{file}:{line})".
std::string fatal_dialog_text(const std::string& message, const std::source_location& where);

inline constexpr const char* FATAL_DIALOG_TITLE = "青札无法启动";

}  // namespace quorvel::app_lib
