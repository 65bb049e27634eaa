// When an automatic backup is due, and the texts of times and salts that
// the automatic-backup state stores. Pure (stamp_now reads the clock);
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::backup::automatic {

using WallTime = std::chrono::system_clock::time_point;

// Due without a last time, when the clock stands before the last time (a
// clock set back never postpones backups), and once at least
// every_minutes × 60 s have passed (exactly the interval is due).
bool due(WallTime now, std::optional<WallTime> last, std::uint32_t every_minutes);

// The time in UTC as RFC 3339: "2026-12-14T15:42:20Z", with ".12" and the
// like before the "Z" when there are nanoseconds (trailing zeros dropped).
// Empty for a year outside 0 to 9999.
std::string stamp(WallTime time);
std::string stamp_now();

// An RFC 3339 time with "Z" or a "+hh:mm"/"-hh:mm" offset, as an instant;
// nothing for any other text.
std::optional<WallTime> parse_stamp(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_salt(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::backup::automatic
