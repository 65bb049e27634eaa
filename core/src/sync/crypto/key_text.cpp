#include "sync/crypto/key_text.h"

#include <fmt/format.h>

#include <optional>

#include "text/debug_form.h"
#include "text/unicode.h"

namespace quorvel::sync::crypto {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

char32_t fold_ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The value of one upper-case symbol, or nothing for a character outside the
// alphabet and its aliases (O for 0, I and L for 1).
std::optional<uint8_t> symbol_value(char32_t c) {
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  if (c > 0x7F) return std::nullopt;
  const size_t at = kCrockfordAlphabet.find(static_cast<char>(c));
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<uint8_t>(at);
}

}  // namespace

std::string display_text(const RecoveryCodeError& error) {
  switch (error.kind) {
    case RecoveryCodeError::Kind::BadChar: {
      std::string c;
      text::append_utf8(c, error.character);
      return fmt::format("恢复码含无效字符「{}」", c);
    }
    case RecoveryCodeError::Kind::BadLength:
      return fmt::format("恢复码长度不对(有效字符 {} 个,应为 {} 个)", error.count, kKeyTextSymbols);
    case RecoveryCodeError::Kind::NonCanonical:
      return "恢复码校验不过,请核对最后一组";
  }
  return {};
}

std::string debug_form(const RecoveryCodeError& error) {
  switch (error.kind) {
    case RecoveryCodeError::Kind::BadChar:
      return "BadChar(" + text::debug_char(error.character) + ")";
    case RecoveryCodeError::Kind::BadLength:
      return fmt::format("BadLength({})", error.count);
    case RecoveryCodeError::Kind::NonCanonical:
      return "NonCanonical";
  }
  return {};
}

std::string crockford_encode32(std::span<const uint8_t, 32> bytes) {
  std::string out;
  out.reserve(kKeyTextSymbols + kKeyTextSymbols / 4 - 1);
  // 256 bits make 51 whole groups of five and one bit; the bit string is
  // padded on the right with zeros into the 52nd group.
  uint32_t buffer = 0;
  int bits = 0;
  size_t symbols = 0;
  auto emit = [&](uint32_t value) {
    if (symbols > 0 && symbols % 4 == 0) out.push_back('-');
    out.push_back(kCrockfordAlphabet[value & 0x1F]);
    ++symbols;
  };
  for (uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      emit(buffer >> bits);
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) emit(buffer << (5 - bits));
  return out;
}

OrError<std::array<uint8_t, 32>, RecoveryCodeError> crockford_decode32(std::string_view text) {
  std::array<uint8_t, 32> out{};
  size_t symbols = 0;
  size_t stored = 0;
  uint32_t buffer = 0;
  int bits = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> decoded = text::decode_utf8(text, pos);
    // Folded before the lookup, so a refused lower-case letter is reported
    // as its upper-case form.
    const char32_t c = fold_ascii_upper(decoded.value_or(kReplacementCharacter));
    if (c == ' ' || c == '-') continue;
    const std::optional<uint8_t> value = decoded ? symbol_value(c) : std::nullopt;
    if (!value) return RecoveryCodeError::bad_char(c);
    // A 53rd symbol ends the reading at once: what follows is not looked at.
    if (symbols == kKeyTextSymbols) return RecoveryCodeError::bad_length(kKeyTextSymbols + 1);
    ++symbols;
    buffer = (buffer << 5) | *value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[stored++] = static_cast<uint8_t>(buffer >> bits);
      buffer &= (1u << bits) - 1;
    }
  }
  if (symbols != kKeyTextSymbols) return RecoveryCodeError::bad_length(symbols);
  // 52 symbols are 260 bits: the four left after the 32nd byte are the
  // padding of the last symbol and must be zero.

  if (buffer != 0) return RecoveryCodeError::non_canonical();
  return out;
}

}  // namespace quorvel::sync::crypto
