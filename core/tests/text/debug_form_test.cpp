/*
 * Pins the quoted form that debug_str and debug_char give text: control characters and malformed
 * bytes become visible escapes, while printable Unicode stays as it is.
 */
#include "text/debug_form.h"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

TEST(DebugFormTest, QuotesAndEscapesWhatWouldOtherwiseHide) {
  struct Case {
    // Held as std::string because the NUL case has an explicit length of 5; a plain char pointer
    // would end at the zero byte.
    std::string input;
    const char* expected;
  } cases[] = {
      {"a0", "\"a0\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"tab\there\nnew\rret", "\"tab\\there\\nnew\\rret\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"zero\u200Bwidth", "\"zero\\u{200b}width\""},
      {"中文 émoji 😀", "\"中文 émoji 😀\""},
      {"\xff", "\"\\x{ff}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_str(c.input), c.expected) << "input bytes: " << c.input.size();
  }
}

TEST(DebugFormTest, CharactersUseSingleQuotes) {
  EXPECT_EQ(debug_char(U'0'), "'0'");
  EXPECT_EQ(debug_char(U'\''), "'\\''");
  // The reverse of debug_str, which escapes the double quote and leaves the apostrophe bare.
  EXPECT_EQ(debug_char(U'"'), "'\"'");
  EXPECT_EQ(debug_char(U'-'), "'-'");
  EXPECT_EQ(debug_char(U'\n'), "'\\n'");
  EXPECT_EQ(debug_char(U'图'), "'图'");
}

}  // namespace
}  // namespace quorvel::text
