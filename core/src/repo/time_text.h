// The time texts of the repository. Every time is stored, sent and compared
// as UTC RFC 3339 text, so ordering by a time column is byte order.
#pragma once

#include <chrono>
#include <string>

namespace quorvel::repo {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// YYYY-MM-DDTHH:MM:SS, then "." and one to nine fraction digits (trailing
// zeros removed) only when the sub-second part is not zero, then "Z".
std::string format_iso(TimePoint t);
std::string now_iso();

// Exactly 24 characters, YYYY-MM-DDTHH:MM:SS.mmmZ, milliseconds truncated.
std::string format_iso_millis(TimePoint t);
// A local wall time given with its UTC offset, written in UTC.
std::string format_iso_millis(std::chrono::local_time<std::chrono::nanoseconds> local,
                              std::chrono::minutes utc_offset);
std::string now_iso_millis();

}  // namespace quorvel::repo
