#include "commands/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quorvel::app_lib::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return values;
}
constexpr std::array<uint8_t, 256> kValues = make_values();

uint8_t byte_at(std::string_view text, size_t offset) {
  return static_cast<uint8_t>(text[offset]);
}

Error invalid_symbol(std::string_view text, size_t offset) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", byte_at(text, offset), offset));
}

// Where the symbols end: the first "=" that stands where padding may (the
// third or fourth place of a group), or the text's end. Every byte before it
// must be a symbol; a "=" in the first two places of a group is a symbol
// out of place like any other stray byte.
Result<size_t> end_of_symbols(std::string_view text) {
  const uint8_t* values = kValues.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    if (values[in[i]] != kNotInAlphabet) continue;
    if (text[i] == kPad && i % 4 >= 2) return i;
    return invalid_symbol(text, i);
  }
  return text.size();
}

// The padding from `start` on must fill exactly the rest of its group and
// end the text. A symbol after it puts that padding in the wrong place (the
// fault is reported at the padding); any other byte there is a fault itself.
Status check_padding(std::string_view text, size_t start) {
  size_t pads = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == kPad) {
      ++pads;
      continue;
    }
    return invalid_symbol(text, kValues[byte_at(text, i)] == kNotInAlphabet ? i : start);
  }
  const size_t needed = (4 - start % 4) % 4;
  if (pads != needed) return fail("Invalid padding");
  return {};
}

}  // namespace

Result<std::vector<unsigned char>> decode(std::string_view text) {
  QV_ASSIGN(size_t symbols, end_of_symbols(text));
  const size_t tail = symbols % 4;
  if (tail == 1) return fail(fmt::format("Invalid input length: {}", symbols));
  QV_TRY(check_padding(text, symbols));

  // The exact size first, then plain stores: no per-byte growth checks on
  // images of many megabytes.
  const size_t whole = symbols - tail;
  std::vector<unsigned char> out(whole / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  unsigned char* next = out.data();
  const uint8_t* values = kValues.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (const unsigned char* end = in + whole; in != end; in += 4) {
    uint32_t group = uint32_t{values[in[0]]} << 18 | uint32_t{values[in[1]]} << 12 |
                     uint32_t{values[in[2]]} << 6 | uint32_t{values[in[3]]};
    *next++ = static_cast<unsigned char>(group >> 16);
    *next++ = static_cast<unsigned char>(group >> 8);
    *next++ = static_cast<unsigned char>(group);
  }
  if (tail == 0) return out;

  // Two symbols carry one byte (4 bits over), three carry two (2 bits over);
  // canonical text leaves those bits zero.
  const size_t last = symbols - 1;
  const uint8_t leftover_mask = tail == 2 ? 0x0F : 0x03;
  if ((kValues[byte_at(text, last)] & leftover_mask) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", byte_at(text, last), last));
  }
  uint32_t group = uint32_t{kValues[byte_at(text, whole)]} << 18 |
                   uint32_t{kValues[byte_at(text, whole + 1)]} << 12;
  if (tail == 3) group |= uint32_t{kValues[byte_at(text, whole + 2)]} << 6;
  *next++ = static_cast<unsigned char>(group >> 16);
  if (tail == 3) *next = static_cast<unsigned char>(group >> 8);
  return out;
}

void encode_into(std::string& out, std::span<const unsigned char> bytes) {
  const size_t start = out.size();
  out.resize(start + encoded_length(bytes.size()));
  char* next = out.data() + start;
  const size_t whole = bytes.size() - bytes.size() % 3;
  const char* alphabet = kAlphabet.data();
  const unsigned char* in = bytes.data();
  for (const unsigned char* end = in + whole; in != end; in += 3) {
    uint32_t group = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    *next++ = alphabet[group >> 18 & 0x3F];
    *next++ = alphabet[group >> 12 & 0x3F];
    *next++ = alphabet[group >> 6 & 0x3F];
    *next++ = alphabet[group & 0x3F];
  }
  const size_t rest = bytes.size() - whole;
  if (rest == 0) return;
  uint32_t group = uint32_t{bytes[whole]} << 16;
  if (rest == 2) group |= uint32_t{bytes[whole + 1]} << 8;
  *next++ = kAlphabet[group >> 18 & 0x3F];
  *next++ = kAlphabet[group >> 12 & 0x3F];
  *next++ = rest == 2 ? kAlphabet[group >> 6 & 0x3F] : kPad;
  *next = kPad;
}

std::string encode(std::span<const unsigned char> bytes) {
  std::string out;
  encode_into(out, bytes);
  return out;
}

}  // namespace quorvel::app_lib::base64
