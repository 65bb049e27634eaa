// This device's LAN advertisement sequence number as stored in text
// (canonical decimal: digits only, no sign, no leading zero), and the rule
// that advances it without ever wrapping. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace quorvel::sync::lan {

// The value of a canonical text; an error naming the text otherwise. A
// stored text is never repaired: the error goes to whoever reads it.
Result<uint64_t> parse_ad_seq(std::string_view text);

// current + 1; at the largest u64 there is none, and the device stops
// advertising.
Result<uint64_t> next_ad_seq(uint64_t current);

}  // namespace quorvel::sync::lan
