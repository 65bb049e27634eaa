/*
 * Makes, prints and reads pairing codes. Random bytes become secret symbols, five bits each, and
 * printing joins them to the zero-padded slot. Reading turns the typed bytes into code points
 * without white space, then splits them at the first hyphen into slot digits and secret symbols.
 * It is lenient about case and look-alike letters but strict about counts, and a code printed from
 * a generated secret parses back to the same slot and secret.
 */
#include "sync/pair/pair_code.h"

#include <sodium.h>

#include <fmt/format.h>

#include <vector>

#include "sync/pair/pair_internal.h"
#include "text/unicode.h"

namespace quorvel::sync::pair {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kSlotDigits = 9;

// The canonical symbol a typed character reads as, or 0 when it is none.
char symbol_of(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'O') return '0';
  if (c == 'I' || c == 'L') return '1';
  // The range test has to come before the cast, which would keep just the low byte: U+0141 would
  // otherwise read as "A".
  if (c < 0x80 && kAlphabet.find(static_cast<char>(c)) != std::string_view::npos) {
    return static_cast<char>(c);
  }
  return 0;
}

// The text as code points with the white space removed; a malformed byte
// becomes U+FFFD.
std::vector<char32_t> squeezed(std::string_view typed) {
  std::vector<char32_t> out;
  out.reserve(typed.size());
  size_t pos = 0;
  while (pos < typed.size()) {
    const size_t before = pos;
    std::optional<char32_t> c = text::decode_utf8(typed, pos);
    if (!c) {
      // Resuming one byte after the failed start keeps the loop moving and lets a good character
      // right behind the bad byte be read.
      pos = before + 1;
      c = U'\uFFFD';
    }
    if (!text::is_unicode_white_space(*c)) out.push_back(*c);
  }
  return out;
}

PairCodeError bad_slot() { return {PairCodeError::Kind::BadSlot, 0, {}}; }
PairCodeError bad_length(size_t count) { return {PairCodeError::Kind::BadSecretLength, count, {}}; }
PairCodeError bad_char(char32_t c) {
  PairCodeError error{PairCodeError::Kind::BadSecretChar, 0, {}};
  text::append_utf8(error.character, c);
  return error;
}

}  // namespace

std::string secret_of_bytes_for_test(const uint8_t (&bytes)[5]) {
  uint64_t bits = 0;
  for (uint8_t b : bytes) bits = (bits << 8) | b;
  std::string secret(kSecretSymbols, '0');
  for (size_t i = 0; i < kSecretSymbols; ++i) {
    // The shifts run 35, 30 and so on down to 0. The bytes 0, 0, 0, 0, 33 give "00000011", since
    // 33 is 1 * 32 + 1.
    secret[i] = kAlphabet[(bits >> (5 * (kSecretSymbols - 1 - i))) & 31];
  }
  return secret;
}

std::string gen_secret() {
  detail::ensure_sodium();
  uint8_t bytes[5];
  randombytes_buf(bytes, sizeof bytes);
  std::string secret = secret_of_bytes_for_test(bytes);
  sodium_memzero(bytes, sizeof bytes);
  return secret;
}

std::string pair_code(uint64_t slot, std::string_view secret) {
  if (secret.size() != kSecretSymbols) detail::stop("SECRET 恒 8 字符(gen_secret 产物)");
  if (slot >= kSlotLimit) detail::stop("slot 恒 9 位以内(服务器 §4 语义)");
  return fmt::format("{:09}-{}-{}", slot, secret.substr(0, 4), secret.substr(4, 4));
}

OrError<ParsedCode, PairCodeError> parse_pair_code(std::string_view typed) {
  const std::vector<char32_t> chars = squeezed(typed);
  size_t hyphen = 0;
  while (hyphen < chars.size() && chars[hyphen] != '-') ++hyphen;
  // The zero padding is required: "42-ABCD-EFGH" has its hyphen at index 2 and is refused.
  if (hyphen == chars.size() || hyphen != kSlotDigits) return bad_slot();
  ParsedCode parsed;
  for (size_t i = 0; i < kSlotDigits; ++i) {
    if (chars[i] < '0' || chars[i] > '9') return bad_slot();
    // Nine digits reach at most 999,999,999, so this cannot overflow and stays below kSlotLimit.
    parsed.slot = parsed.slot * 10 + (chars[i] - '0');
  }
  for (size_t i = hyphen + 1; i < chars.size(); ++i) {
    if (chars[i] == '-') continue;
    const char symbol = symbol_of(chars[i]);
    if (symbol == 0) return bad_char(chars[i]);
    // Checked before appending, so an over-long secret is reported as 9 symbols however many
    // follow.
    if (parsed.secret.size() == kSecretSymbols) return bad_length(kSecretSymbols + 1);
    parsed.secret += symbol;
  }
  if (parsed.secret.size() != kSecretSymbols) return bad_length(parsed.secret.size());
  return parsed;
}

}  // namespace quorvel::sync::pair
