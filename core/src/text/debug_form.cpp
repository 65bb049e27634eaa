#include "text/debug_form.h"

#include <fmt/format.h>

#include "text/unicode.h"

namespace quorvel::text {
namespace {

// Characters that would vanish or reshape the text around them when printed:
// controls, and the invisible format characters that most often hide in
// pasted text (zero-width spaces and joiners, direction marks and overrides,
// line and paragraph separators, the byte-order mark).
bool is_invisible(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x2064) return true;
  if (c == 0xFEFF) return true;
  return false;
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (is_invisible(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    auto c = decode_utf8(s, pos);
    if (c) {
      append_escaped(out, *c, '"');
    } else {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(s[start]));
    }
  }
  out += '"';
  return out;
}

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace quorvel::text
