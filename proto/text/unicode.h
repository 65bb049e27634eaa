// UTF-8 helpers shared by every check that counts, trims or inspects text.
// All functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// True for the code points of Unicode's White_Space property (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// The text with Unicode white space removed at both ends. Invalid UTF-8 is
// left in place (only whole white-space characters are removed).
std::string_view trim(std::string_view s);

// Decodes one UTF-8 character starting at s[pos]. On success returns the code
// point and advances pos; on a malformed sequence returns nullopt and advances
// pos by one byte.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos);

// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace quorvel::text
