// is_ulid: the strict id form.
#include "sync_proto/ids.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::sync_proto {
namespace {

// Takes the text by value, so the sample stays unchanged for the next row. The index must be below
// the length, as operator[] checks nothing.
std::string with_char(std::string text, size_t at, char c) {
  text[at] = c;
  return text;
}

TEST(IsUlid, AcceptsAndRefuses) {
  // 26 characters of 5 bits hold 130 bits but an id has 128, so the first character goes up to 7
  // and this is the largest id.
  const std::string highest = "7" + std::string(25, 'Z');
  // The first 26 of the 32 symbols; the row with TVWXYZ adds the other six, so the accepted rows
  // cover the whole alphabet.
  const std::string alphabet_start = "0123456789ABCDEFGHJKMNPQRS";
  const std::string typical = "01J8ZQ4ZK3C7Y2D6M9N0P1R5ST";
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {highest, true},
      {alphabet_start, true},
      {typical, true},
      {"0" + std::string(25, '0'), true},
      {"0" + std::string("TVWXYZ") + std::string(19, 'T'), true},
      {with_char(highest, 0, '8'), false},
      {with_char(highest, 0, '9'), false},
      {with_char(alphabet_start, 0, '8'), false},
      {with_char(alphabet_start, 0, 'A'), false},
      {with_char(typical, 0, '/'), false},  // '/' is '0' - 1
      {with_char(typical, 5, 'I'), false},
      {with_char(typical, 5, 'L'), false},
      {with_char(typical, 5, 'O'), false},
      {with_char(typical, 25, 'U'), false},
      {with_char(typical, 25, 'z'), false},
      {with_char(typical, 2, 'j'), false},
      {with_char(typical, 12, '-'), false},
      {with_char(typical, 12, ':'), false},  // just above '9'
      {with_char(typical, 12, '@'), false},  // just below 'A'
      {with_char(typical, 12, '['), false},  // just above 'Z'
      {with_char(typical, 12, '\0'), false},
      {with_char(typical, 12, '\xC3'), false},
      {typical.substr(0, 25), false},
      {typical + "0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The row with '\0' still has 26 characters, since std::string counts it; the character causes
    // the refusal, not the length.
    EXPECT_EQ(is_ulid(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
