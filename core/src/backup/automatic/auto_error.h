// Why the automatic-backup state could not be read or written. Each text
// says that automatic backups stopped, and that manual ones go on. Plain
// values; safe to pass between threads.
#pragma once

#include <string>

namespace quorvel::backup::automatic {

struct AutoError {
  enum class Kind {
    Unreadable,  // not JSON, or keys the file may not have
    Invalid,     // readable, but a value breaks a rule
    Io,          // reading or writing failed
  };

  Kind kind = Kind::Io;
  std::string detail;

  friend bool operator==(const AutoError&, const AutoError&) = default;
};

// The sentence the user reads, with the detail in it.
std::string display_text(const AutoError& error);

}  // namespace quorvel::backup::automatic
