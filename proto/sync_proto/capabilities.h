// The look-up of a capability name in a list that another party announced
// (a peer's hello, an Auth). The list is untrusted, so the look-up is
// bounded: only the first kMaxCapabilitiesLooked entries are looked at, and
// entries that no capability name can be (long or non-ASCII) are passed
// over. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sync_proto {

inline constexpr size_t kMaxCapabilitiesLooked = 16;
inline constexpr size_t kMaxCapabilityLength = 32;

// True when one of the first 16 entries equals `name` byte for byte (case
// matters). An entry longer than 32 bytes or holding a byte of 128 or more
// never matches, even one equal to `name`, but still counts as looked at.
bool has_capability(std::span<const std::string> caps, std::string_view name);

}  // namespace quorvel::sync_proto
