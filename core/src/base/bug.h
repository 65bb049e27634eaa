// Broken invariants of the storage core. They are programming errors, not
// refusals: input can never reach them. Raising one throws quorvel::Bug, which
// unwinds the operation (open transactions roll back through their guards)
// up to the command edge, where it is reported rather than hidden. The
// message always contains "必是 bug" so a report is recognisable as ours.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class Bug : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws Bug with the message unchanged. The caller's message must already
// carry the words "必是 bug".
[[noreturn]] void raise_bug(const std::string& message);

}  // namespace quorvel
