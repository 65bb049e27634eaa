// ULIDs: 48 bits of milliseconds since 1970 and 80 random bits from the
// system's secure generator, written as 26 characters of upper-case
// Crockford base-32. Every id the system creates has this form. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::clock {

inline constexpr std::string_view CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A new ULID from the current wall clock. A wall clock before 1970 counts as 0.
std::string new_ulid();
// A new ULID for the given milliseconds (only the low 48 bits are kept).
std::string new_ulid_at(uint64_t unix_ms);

// Exactly 26 characters of the Crockford alphabet; lower case, I, L, O and U
// are refused. Any first character passes (generated ids begin with 0 to 7;
// callers that need that say so).
bool is_canonical_ulid(std::string_view text);
bool is_canonical_device_id(std::string_view text);

// An op id as peers and old logs may write it: 26 characters of the
// Crockford alphabet in either case (I, L, O and U refused in both), any
// first character. Looser than is_canonical_ulid on purpose: letter case
// carries no meaning in base 32, and refusing a lower-case id that another
// version wrote would reject a log that is otherwise sound.
bool is_ulid_text(std::string_view text);

}  // namespace quorvel::clock
