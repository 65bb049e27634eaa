// The key text: a 32-byte key written as 52 Crockford base-32 symbols in
// thirteen groups of four joined by "-", and its lenient reading. It is the
// account recovery code, the backup code and what compaction shows; users
// type it back by hand, hence the forgiving reader (case, spaces, hyphens,
// O for 0, I and L for 1) and the canonical check of the last symbol.
// Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/or_error.h"

namespace quorvel::sync::crypto {

// The 32 symbols, in value order.
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kKeyTextSymbols = 52;

// Why a key text was refused.
struct RecoveryCodeError {
  enum class Kind : uint8_t { BadChar, BadLength, NonCanonical };

  Kind kind = Kind::NonCanonical;
  char32_t character = 0;  // BadChar: the offending character
  size_t count = 0;        // BadLength: the number of symbols counted

  static RecoveryCodeError bad_char(char32_t c) { return {Kind::BadChar, c, 0}; }
  static RecoveryCodeError bad_length(size_t n) { return {Kind::BadLength, 0, n}; }
  static RecoveryCodeError non_canonical() { return {Kind::NonCanonical, 0, 0}; }

  bool operator==(const RecoveryCodeError&) const = default;
};

// The sentence callers put into their own messages:
// BadChar "恢复码含无效字符「c」", BadLength "恢复码长度不对(有效字符 n 个,应为 52 个)",
// NonCanonical "恢复码校验不过,请核对最后一组".
std::string display_text(const RecoveryCodeError& error);

// The variant name and its value, for logs and test output:
// BadChar('U'), BadLength(51), NonCanonical.
std::string debug_form(const RecoveryCodeError& error);

std::string crockford_encode32(std::span<const uint8_t, 32> bytes);

// Reads UTF-8 text. A malformed byte is refused as BadChar(U+FFFD).
OrError<std::array<uint8_t, 32>, RecoveryCodeError> crockford_decode32(std::string_view text);

// The account recovery code of the account key, and its reading: exactly
// crockford_encode32 and crockford_decode32.
inline std::string recovery_code(std::span<const uint8_t, 32> account_key) {
  return crockford_encode32(account_key);
}
inline OrError<std::array<uint8_t, 32>, RecoveryCodeError> parse_recovery_code(
    std::string_view text) {
  return crockford_decode32(text);
}

}  // namespace quorvel::sync::crypto
