// The system's text for an errno value, for the snapshot files' sentences.
// Internal to the module; safe from any thread.
#pragma once

#include <string>
#include <system_error>

namespace quorvel::sync::boot {

inline std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace quorvel::sync::boot
