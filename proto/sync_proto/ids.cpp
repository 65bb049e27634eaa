#include "sync_proto/ids.h"

namespace quorvel::sync_proto {

namespace {

constexpr size_t kUlidLength = 26;

bool is_crockford_digit(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'A' && c <= 'H') return true;
  if (c == 'J' || c == 'K' || c == 'M' || c == 'N') return true;
  if (c >= 'P' && c <= 'T') return true;
  return c >= 'V' && c <= 'Z';
}

}  // namespace

bool is_ulid(std::string_view text) {
  if (text.size() != kUlidLength) return false;
  // Clearing the low three bits of "0".."7" gives "0": the first digit then
  // carries at most 3 bits and the 26 digits stay within 128 bits.
  if ((static_cast<unsigned char>(text[0]) & ~0x07u) != static_cast<unsigned char>('0')) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (!is_crockford_digit(text[i])) return false;
  }
  return true;
}

}  // namespace quorvel::sync_proto
