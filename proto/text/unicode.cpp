/*
 * Reads and writes UTF-8 one character at a time, and builds validation and trimming on that.
 * decode_utf8 moves the caller's position forward on success and failure alike, so a loop over it
 * always ends.
 */
#include "text/unicode.h"

namespace quorvel::text {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs pos < s.size(), since the lead byte is read before any length check.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length;
  char32_t code;
  char32_t min;
  // min is the smallest code that needs this length: C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; min = 0x10000; }
  else { ++pos; return std::nullopt; }
  if (pos + length > s.size()) { ++pos; return std::nullopt; }
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    // Skips only the lead byte, so C3 41 fails once and the next call still reads the 41.
    if ((next & 0xC0) != 0x80) { ++pos; return std::nullopt; }
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return code;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    // Decodes on a copy, so start moves only past white space.
    size_t next = start;
    auto c = decode_utf8(s, next);
    if (!c || !is_unicode_white_space(*c)) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the lead byte of the last character.
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t next = lead;
    auto c = decode_utf8(s, next);
    // The character must end exactly at end. With 20 80 the step back lands on the space, which
    // ends one byte early, so the loop stops and the stray byte stays.
    if (!c || next != end || !is_unicode_white_space(*c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace quorvel::text
