// The pairing code: the text a user carries from the opening device to the
// new one. Nineteen ASCII characters: the pairing slot as nine decimal
// digits (zero-padded), "-", four secret characters, "-", four more. The
// secret is eight Crockford base-32 symbols (40 random bits) and is the
// SPAKE2 password; the slot is public and names the server's pairing slot.
//
// Pure functions; gen_secret draws from the operating system's random
// source. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/or_error.h"
#include "sync/pair/pair_error.h"

namespace quorvel::sync::pair {

inline constexpr size_t kSecretSymbols = 8;
inline constexpr uint64_t kSlotLimit = 1'000'000'000;  // a code shows nine digits

// Eight symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" from 5 random bytes
// read as a big-endian 40-bit number, most significant 5 bits first.
std::string gen_secret();

// The secret of 5 given bytes, as gen_secret makes it; for tests that pin
// the bit layout.
std::string secret_of_bytes_for_test(const uint8_t (&bytes)[5]);

// "000000042-ABCD-EFGH". The secret must be 8 bytes and the slot below
// kSlotLimit: anything else is a programming error (Bug), the secret
// checked first.
std::string pair_code(uint64_t slot, std::string_view secret);

struct ParsedCode {
  uint64_t slot = 0;
  std::string secret;  // canonical: upper case, "0" for O, "1" for I and L
  bool operator==(const ParsedCode&) const = default;
};

// Reads a code as a user typed it: white space (Unicode White_Space) is
// removed everywhere, the slot is the nine ASCII digits before the first
// "-", and after it every further "-" is skipped, letters are taken in
// either case and O, I and L read as 0, 1 and 1. The first problem met is
// reported; a malformed UTF-8 byte counts as the character U+FFFD.
OrError<ParsedCode, PairCodeError> parse_pair_code(std::string_view typed);

}  // namespace quorvel::sync::pair
