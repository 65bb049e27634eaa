/*
 * Checks that trim strips Unicode white space from the ends of a string without touching its
 * inside or repairing broken bytes, and that the UTF-8 check and encoder agree with the standard's
 * limits.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

TEST(TrimTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r abc \r\n", "abc"},
      {"\u3000全角空格\u3000", "全角空格"},
      {"\u00A0nbsp\u2009thin\u202F", "nbsp\u2009thin"},
      {"\u2028a b\u2029", "a b"},
      {"\u0085next-line\u1680", "next-line"},
      {"inner  space", "inner  space"},
      // Zero-width space is not white space: it stays.
      {"\u200Bzw\u200B", "\u200Bzw\u200B"},
  };
  // U+2009 counts as inner text in the "nbsp" row, so it survives while U+00A0 and U+202F at the
  // ends go.
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(TrimTest, LeavesMalformedBytesInPlace) {
  std::string bad = " \xE5\x9B ";  // a cut-off three-byte character
  EXPECT_EQ(trim(bad), "\xE5\x9B");
}

TEST(Utf8Test, RejectsOverlongSurrogateAndTruncatedForms) {
  EXPECT_TRUE(is_valid_utf8("图 ok é 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE5\x9B"));          // truncated
  // Encoding appends to the string, so starting empty leaves just the four bytes of the emoji to
  // compare.
  std::string round;
  append_utf8(round, U'😀');
  EXPECT_EQ(round, "😀");
}

}  // namespace
}  // namespace quorvel::text
