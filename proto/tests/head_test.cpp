/*
 * Checks the CBOR head writer and reader against each other and against fixed bytes. A table
 * drives both directions: a major type and an argument are written, compared as hex, then read
 * back from position 0. Further tests feed the reader alone with arguments wider than needed,
 * malformed heads, and the indefinite and break forms. The position is passed by reference: a
 * successful read moves it behind the head, a refused one leaves it.
 */
#include "cbor/head.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace quorvel::cbor {
namespace {

using testing::from_hex;
using testing::to_hex;

// The bytes are compared as text with to_hex output, so a new row needs lower-case digits with
// single spaces between bytes.
struct ShortestCase {
  Major major;
  uint64_t argument;
  const char* bytes;
};

// Each boundary of the five head widths, on several major types.
const ShortestCase kShortest[] = {
    {Major::Unsigned, 0, "00"},
    {Major::Unsigned, 23, "17"},
    {Major::Unsigned, 24, "18 18"},
    {Major::Unsigned, 255, "18 ff"},
    {Major::Unsigned, 256, "19 01 00"},
    {Major::Unsigned, 65535, "19 ff ff"},
    {Major::Unsigned, 65536, "1a 00 01 00 00"},
    {Major::Unsigned, 0xFFFFFFFFu, "1a ff ff ff ff"},
    {Major::Unsigned, 0x100000000u, "1b 00 00 00 01 00 00 00 00"},
    {Major::Unsigned, UINT64_MAX, "1b ff ff ff ff ff ff ff ff"},
    {Major::Negative, 0, "20"},
    {Major::Text, 5, "65"},
    {Major::Text, 26, "78 1a"},
    {Major::Bytes, 262144, "5a 00 04 00 00"},
    {Major::Array, 0, "80"},
    {Major::Map, 7, "a7"},
    {Major::Map, 1000, "b9 03 e8"},
};

TEST(HeadTest, WritesTheShortestFormAndReadsItBack) {
  for (const auto& c : kShortest) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> out;
    write_head(out, c.major, c.argument);
    EXPECT_EQ(to_hex(out), c.bytes);
    // The size function must agree with the writer: argument 23 fits into the first byte and gives
    // 1, 24 gives 2, 65536 gives 5.
    EXPECT_EQ(out.size(), shortest_head_size(c.argument));
    size_t pos = 0;
    auto head = read_head(out, pos);
    ASSERT_TRUE(head.ok()) << head.reason();
    EXPECT_EQ(head->major, c.major);
    EXPECT_EQ(head->argument, c.argument);
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(head->size, out.size());
  }
}

TEST(HeadTest, ReadsWiderThanShortestArguments) {
  // Peers may use any width; the value is what counts.
  for (const char* hex : {"18 05", "19 00 05", "1a 00 00 00 05", "1b 00 00 00 00 00 00 00 05"}) {
    SCOPED_TRACE(hex);
    const auto bytes = from_hex(hex);
    size_t pos = 0;
    auto head = read_head(bytes, pos);
    ASSERT_TRUE(head.ok()) << head.reason();
    EXPECT_EQ(head->argument, 5u);
    EXPECT_EQ(pos, bytes.size());
  }
}

struct RefusedHead {
  const char* name;
  const char* bytes;
};

// A two-byte simple value must be 32 or more, so f8 14 is refused although simple(20), false,
// exists as f4.
TEST(HeadTest, RefusesMalformedHeadsWithoutMoving) {
  const RefusedHead cases[] = {
      {"empty input", ""},
      {"reserved 28", "1c"},
      {"reserved 29", "3d"},
      {"reserved 30", "fe"},
      {"indefinite unsigned", "1f"},
      {"indefinite negative", "3f"},
      {"indefinite tag", "df"},
      {"truncated one-byte argument", "18"},
      {"truncated eight-byte argument", "1b 00 00 00 00 00 00 00"},
      {"two-byte simple below 32", "f8 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.bytes);
    size_t pos = 0;
    EXPECT_FALSE(read_head(bytes, pos).ok());
    EXPECT_EQ(pos, 0u);
  }
}

// Both bytes carry 31 in their low five bits; the major type, 4 in 9f and 7 in ff, tells an opened
// array from a break.
TEST(HeadTest, TellsIndefiniteLengthsFromTheBreak) {
  const auto bytes = from_hex("9f ff");
  size_t pos = 0;
  auto open = read_head(bytes, pos);
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->indefinite());
  EXPECT_FALSE(open->is_break());
  auto end = read_head(bytes, pos);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->is_break());
  EXPECT_FALSE(end->indefinite());
}

}  // namespace
}  // namespace quorvel::cbor
