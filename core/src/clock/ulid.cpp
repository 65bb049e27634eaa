#include "clock/ulid.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/bug.h"

namespace quorvel::clock {
namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) raise_bug("libsodium 初始化失败,必是 bug");
  });
}

}  // namespace

std::string new_ulid_at(uint64_t unix_ms) {
  ensure_sodium();
  // 128 bits: 48 of time, then 80 random, encoded 5 bits at a time from the top
  // (the first character carries only the top 3 bits, hence 0 to 7).
  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < 6; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(unix_ms >> (8 * (5 - i)));
  }
  randombytes_buf(bytes.data() + 6, 10);

  std::string out(26, '0');
  // Walk the 130-bit field (two leading zero bits, then the 128 bits).
  for (int c = 0; c < 26; ++c) {
    unsigned value = 0;
    for (int b = 0; b < 5; ++b) {
      int bit = c * 5 + b - 2;  // position within the 128 bits
      unsigned v = 0;
      if (bit >= 0) v = (bytes[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1u;
      value = (value << 1) | v;
    }
    out[static_cast<size_t>(c)] = CROCKFORD_ALPHABET[value];
  }
  return out;
}

std::string new_ulid() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return new_ulid_at(ms < 0 ? 0 : static_cast<uint64_t>(ms));
}

bool is_canonical_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  for (char ch : text) {
    if (CROCKFORD_ALPHABET.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

bool is_canonical_device_id(std::string_view text) { return is_canonical_ulid(text); }

bool is_ulid_text(std::string_view text) {
  if (text.size() != 26) return false;
  for (char ch : text) {
    char upper = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (CROCKFORD_ALPHABET.find(upper) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace quorvel::clock
