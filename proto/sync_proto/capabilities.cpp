/*
 * Scans a bounded prefix of the list, filtering each entry before comparing it.
 */
#include "sync_proto/capabilities.h"

#include <algorithm>

namespace quorvel::sync_proto {

namespace {

bool could_be_capability(std::string_view entry) {
  if (entry.size() > kMaxCapabilityLength) return false;
  // Without the cast, a signed char of 0x80 or more would be negative and pass.
  return std::all_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool has_capability(std::span<const std::string> caps, std::string_view name) {
  // The min matters for short lists, since first() must not exceed the span's size.
  const auto looked = caps.first(std::min(caps.size(), kMaxCapabilitiesLooked));
  return std::any_of(looked.begin(), looked.end(),
                     [&](const std::string& entry) { return could_be_capability(entry) && entry == name; });
}

}  // namespace quorvel::sync_proto
