// The quoted, escaped "debug form" of texts and characters that refusal
// messages quote, so that invisible or special characters show up in the
// message instead of disappearing into it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// The text in double quotes; the quotation mark and the reverse solidus are
// escaped with a reverse solidus, NUL, tab, line feed and carriage return as
// \0 \t \n \r, other control and invisible format characters as \u{hex}
// (lower-case hex, no leading zeros). Malformed UTF-8 bytes show as \x{hex}.
std::string debug_str(std::string_view s);

// One character in single quotes, escaped the same way except that the
// apostrophe is escaped and the quotation mark is not.
std::string debug_char(char32_t c);

}  // namespace quorvel::text
