// RFC 3339 date-times, years 0000 to 9999, with any offset and any number of
// fraction digits; held as milliseconds since 1970 in UTC (negative before
// 1970, fraction digits beyond the third dropped). Total on any input: a
// text that is no such date-time gives the reason, never an exception.
// Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::replay {

// The instant in UTC milliseconds, or the parse error as a short Chinese
// phrase (for the "{parse error}" slot of the refusal texts).
Result<int64_t> parse_rfc3339_millis(std::string_view text);

// The canonical 24-byte form "YYYY-MM-DDTHH:MM:SS.sssZ" of an instant whose
// year lies in 0000..9999; outside that range a text that no canonical input
// equals.
std::string format_utc_millis(int64_t unix_ms);

}  // namespace quorvel::replay
