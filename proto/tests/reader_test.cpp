/*
 * Drives the Reader cursor over small hand-written inputs, where a read yields either a value or a
 * reason for refusal. Containers follow an order: open, ask has_next() before an item, read it,
 * then close; closing early or reading too far must fail. Tags in front of an item are skipped,
 * refused or taken as a big number according to the options of the read. The nesting limit is
 * tested through check_well_formed and through a Reader with a small limit.
 */
#include "cbor/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cbor/walk.h"
#include "test_bytes.h"

namespace quorvel::cbor {
namespace {

using testing::concat;
using testing::from_hex;
using testing::repeat;

struct FloatCase {
  const char* bytes;
  double value;
};

TEST(ReaderTest, ReadsFloatsOfEveryWidth) {
  const FloatCase cases[] = {
      {"f9 00 00", 0.0},
      {"f9 80 00", -0.0},
      {"f9 3c 00", 1.0},
      {"f9 3e 00", 1.5},
      {"f9 7b ff", 65504.0},
      {"f9 00 01", 5.960464477539063e-8},  // smallest subnormal half
      {"f9 04 00", 0.00006103515625},      // smallest normal half
      {"f9 c4 00", -4.0},
      {"fa 47 c3 50 00", 100000.0},
      {"fa 7f 7f ff ff", 3.4028234663852886e+38},
      {"fb 3f f1 99 99 99 99 99 9a", 1.1},
      {"fb 7e 37 e4 3c 88 00 75 9c", 1.0e+300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = from_hex(c.bytes);
    Reader reader(bytes);
    auto value = reader.read_float();
    ASSERT_TRUE(value.ok()) << value.reason();
    // Exact comparison works because half and single values are exactly representable as doubles:
    // f9 7b ff is 2^15 * (1 + 1023/1024) = 65504.
    EXPECT_EQ(*value, c.value);
    // -0.0 == 0.0 holds, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value));
    EXPECT_TRUE(reader.at_end());
  }
}

// The reader hands NaN and infinity on as values; refusing them is left to the layer above, as
// decode_payload does.
TEST(ReaderTest, ReadsNonFiniteFloatsForCallersToJudge) {
  for (const char* hex : {"f9 7e 00", "f9 7c 00", "f9 fc 00", "fa 7f c0 00 00", "fb 7f f8 00 00 00 00 00 00"}) {
    SCOPED_TRACE(hex);
    const auto bytes = from_hex(hex);
    Reader reader(bytes);
    auto value = reader.read_float();
    ASSERT_TRUE(value.ok()) << value.reason();
    EXPECT_FALSE(std::isfinite(*value));
  }
}

// A negative integer is kept as CBOR has it: the value is -1 - magnitude. So -1 is negative with
// magnitude 0, and -2^64 has magnitude 2^64-1, which fits although no 64-bit type holds the value
// itself.
struct IntegerCase {
  const char* name;
  const char* bytes;
  bool big_numbers;
  bool ok;
  bool negative;
  uint64_t magnitude;
};

// Big numbers are judged by value, not by length: ten bytes with two leading zeros reduce to 2^56
// and fit, while nine bytes that start with 01 mean 2^64 and do not. The tag 3 row follows the
// rule for negatives, -1 - 0 = -1.
TEST(ReaderTest, ReadsIntegersAndBigNumbersThatFit) {
  const IntegerCase cases[] = {
      {"zero", "00", false, true, false, 0},
      {"minus one", "20", false, true, true, 0},
      {"2^64-1", "1b ff ff ff ff ff ff ff ff", false, true, false, UINT64_MAX},
      {"-2^64", "3b ff ff ff ff ff ff ff ff", false, true, true, UINT64_MAX},
      {"wide form of 1", "1b 00 00 00 00 00 00 00 01", false, true, false, 1},
      {"tag 2 of 2^64-1", "c2 48 ff ff ff ff ff ff ff ff", true, true, false, UINT64_MAX},
      {"tag 2 with leading zeros", "c2 4a 00 00 01 00 00 00 00 00 00 00", true, true, false,
       uint64_t{1} << 56},
      {"tag 2 of an empty string is 0", "c2 40", true, true, false, 0},
      {"tag 3 of 0 is -1", "c3 41 00", true, true, true, 0},
      {"tag 2 chunked", "c2 5f 41 01 41 02 ff", true, true, false, 0x0102},
      {"tag 2 of 2^64 does not fit", "c2 49 01 00 00 00 00 00 00 00 00", true, false, false, 0},
      {"tag 2 on a text", "c2 61 01", true, false, false, 0},
      {"tag 2 skipped without the option leaves a byte string", "c2 41 01", false, false, false, 0},
      {"other tags skipped", "d8 20 c6 05", false, true, false, 5},
      {"a float is no integer", "f9 3c 00", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.bytes);
    Reader reader(bytes);
    auto value = reader.read_integer({Tags::Skip, c.big_numbers});
    ASSERT_EQ(value.ok(), c.ok) << (value.ok() ? "" : value.reason());
    if (!c.ok) continue;
    EXPECT_EQ(value->negative, c.negative);
    EXPECT_EQ(value->magnitude, c.magnitude);
    EXPECT_TRUE(reader.at_end());
  }
}

// -2^63 is stored with the argument 2^63-1, so one bound on the argument serves both signs of
// int64: 2^63 and -2^63-1 both carry the argument 2^63 and fail.
TEST(ReaderTest, RangeChecksSignedAndUnsignedIntegers) {
  struct Case {
    const char* bytes;
    bool fits_int64;
    bool fits_uint64;
  };
  const Case cases[] = {
      {"1b 7f ff ff ff ff ff ff ff", true, true},    // 2^63-1
      {"1b 80 00 00 00 00 00 00 00", false, true},   // 2^63
      {"3b 7f ff ff ff ff ff ff ff", true, false},   // -2^63
      {"3b 80 00 00 00 00 00 00 00", false, false},  // -2^63-1
      {"20", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = from_hex(c.bytes);
    Reader signed_reader(bytes);
    EXPECT_EQ(signed_reader.read_int64().ok(), c.fits_int64);
    Reader unsigned_reader(bytes);
    EXPECT_EQ(unsigned_reader.read_uint64().ok(), c.fits_uint64);
  }
  const auto min = from_hex("3b 7f ff ff ff ff ff ff ff");
  Reader reader(min);
  // The lowest value needs care: negating 2^63 would overflow int64, while -1 - (2^63-1) does not.
  EXPECT_EQ(*reader.read_int64(), std::numeric_limits<int64_t>::min());
}

// The text comes in chunks "ab", "" and "cde"; the empty chunk is legal and must not be taken for
// the end, which is the ff.
TEST(ReaderTest, JoinsTheChunksOfIndefiniteStrings) {
  const auto text = from_hex("7f 62 61 62 60 63 63 64 65 ff");
  Reader text_reader(text);
  auto joined = text_reader.read_text();
  ASSERT_TRUE(joined.ok()) << joined.reason();
  EXPECT_EQ(*joined, "abcde");

  const auto bytes = from_hex("5f 41 01 42 02 03 ff");
  Reader bytes_reader(bytes);
  auto joined_bytes = bytes_reader.read_bytes();
  ASSERT_TRUE(joined_bytes.ok()) << joined_bytes.reason();
  EXPECT_EQ(*joined_bytes, (std::vector<uint8_t>{1, 2, 3}));

  // A view needs one contiguous definite string.
  Reader view_reader(text);
  EXPECT_FALSE(view_reader.read_text_view().ok());
}

// Keys are stricter than other strings: definite length, at most 4096 bytes, and bytes instead of
// text just where the caller allows it. A tag in front is stepped over, so the row "tagged key is
// skipped" still yields a key.
TEST(ReaderTest, ReadsKeysOfTheAllowedKindsAndLengths) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    KeyKinds kinds;
    bool ok;
  };
  // The length goes high byte first, as CBOR wants: 4096 becomes 79 10 00 and 4097 becomes 79 10
  // 01, followed by that many 'k'.
  auto long_text = [](size_t length) {
    auto bytes = from_hex(length <= 0xFFFF ? "79" : "7a");
    bytes.push_back(static_cast<uint8_t>(length >> 8));
    bytes.push_back(static_cast<uint8_t>(length));
    bytes.insert(bytes.end(), length, 'k');
    return bytes;
  };
  const Case cases[] = {
      {"text key", from_hex("62 69 64"), KeyKinds::TextOnly, true},
      {"byte key where allowed", from_hex("42 69 64"), KeyKinds::TextOrBytes, true},
      {"byte key where text only", from_hex("42 69 64"), KeyKinds::TextOnly, false},
      {"key of 4096 bytes", long_text(4096), KeyKinds::TextOnly, true},
      {"key of 4097 bytes", long_text(4097), KeyKinds::TextOnly, false},
      {"indefinite key", from_hex("7f 61 61 ff"), KeyKinds::TextOnly, false},
      {"integer key", from_hex("01"), KeyKinds::TextOrBytes, false},
      {"tagged key is skipped", from_hex("d8 20 61 61"), KeyKinds::TextOnly, true},
      {"key that is not UTF-8", from_hex("61 ff"), KeyKinds::TextOnly, false},
      {"byte key need not be UTF-8", from_hex("41 ff"), KeyKinds::TextOrBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.bytes);
    auto key = reader.read_key(c.kinds);
    EXPECT_EQ(key.ok(), c.ok) << (key.ok() ? "" : key.reason());
  }
}

TEST(ReaderTest, SkipsOrRefusesTagsAsTheCallerAsks) {
  const auto tagged_null = from_hex("d9 d9 f7 f6");
  Reader skipping(tagged_null);
  EXPECT_EQ(*skipping.read_simple(Tags::Skip), SimpleValue::Null);
  Reader refusing(tagged_null);
  EXPECT_FALSE(refusing.read_simple(Tags::Refuse).ok());

  // skip_tags() names the innermost tag and leaves the item.
  const auto nested = from_hex("c0 d8 20 80");
  Reader reader(nested);
  // The array stands behind tag 0 and then tag 32, so 32 is the innermost.
  auto last = reader.skip_tags();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, std::optional<uint64_t>(32));
  EXPECT_EQ(*reader.peek(), ItemType::Array);
}

TEST(ReaderTest, WalksDefiniteAndIndefiniteContainers) {
  // {"a": [1, 2], "b": [_ 3]} with the outer map indefinite.
  const auto bytes = from_hex("bf 61 61 82 01 02 61 62 9f 03 ff ff");
  Reader reader(bytes);
  auto map = reader.open_map();
  ASSERT_TRUE(map.ok());
  EXPECT_TRUE(map->indefinite());
  EXPECT_EQ(reader.depth(), 1u);
  EXPECT_EQ(*reader.read_text(), "a");
  auto array = reader.open_array();
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->count, std::optional<uint64_t>(2));
  EXPECT_EQ(reader.depth(), 2u);
  // The array declares two elements and none was read, so closing it here has to fail rather than
  // pass over them.
  EXPECT_FALSE(reader.close().ok()) << "closed with elements left";
}

TEST(ReaderTest, IteratesContainersUntilTheirEnd) {
  const auto bytes = from_hex("bf 61 61 82 01 02 61 62 9f 03 ff ff");
  Reader reader(bytes);
  ASSERT_TRUE(reader.open_map().ok());
  std::vector<std::string> keys;
  std::vector<uint64_t> numbers;
  // has_next() turns false either when the declared count is used up or when the break is next, so
  // one loop serves both container forms.
  while (*reader.has_next()) {
    keys.push_back(*reader.read_text());
    ASSERT_TRUE(reader.open_array().ok());
    while (*reader.has_next()) numbers.push_back(*reader.read_uint64());
    // [1, 2] ends by its count with no byte of its own; [_ 3] ends with a break, which is still
    // unread at this point and is consumed by close().
    EXPECT_EQ(reader.at_break(), keys.back() == "b");
    ASSERT_TRUE(reader.close().ok());
  }
  EXPECT_TRUE(reader.at_break());
  ASSERT_TRUE(reader.close().ok());
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(reader.depth(), 0u);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(ReaderTest, RefusesMoreItemsThanDeclaredAndABreakBetweenKeyAndValue) {
  const auto one = from_hex("81 01 02");
  Reader reader(one);
  ASSERT_TRUE(reader.open_array().ok());
  ASSERT_TRUE(reader.read_uint64().ok());
  // 02 is a valid integer by itself; it is refused because the array declared one element.
  EXPECT_FALSE(reader.read_uint64().ok());

  const auto half_pair = from_hex("bf 61 61 ff");
  Reader map_reader(half_pair);
  ASSERT_TRUE(map_reader.open_map().ok());
  ASSERT_TRUE(map_reader.read_text().ok());
  // The next byte is a break, but the key "a" still waits for its value, so the map cannot end.
  EXPECT_FALSE(map_reader.close().ok());
}

TEST(ReaderTest, SkipsOneItemAndStopsBehindIt) {
  // An unknown field's value: a nested map with tags, chunks and floats,
  // followed by the next item.
  const auto bytes = from_hex("a2 61 78 c1 9f f9 3c 00 7f 61 61 ff ff 61 79 bf ff 05");
  Reader reader(bytes);
  // One call has to pass the whole map, down to the empty indefinite map at its end; a miscount
  // would make the next read fail or return something other than 5.
  ASSERT_TRUE(reader.skip().ok());
  EXPECT_EQ(*reader.read_uint64(), 5u);
  EXPECT_TRUE(reader.at_end());
}

// The hint is the smallest of three bounds: the declared count, the bytes left divided by the
// least size of an item, and a memory cap divided by the element size. With ten bytes left, a
// count of 2^32 gives 10 for items of at least one byte and 5 for items of at least two.
TEST(ReaderTest, BoundsReservationsByInputAndMemory) {
  const auto bytes = from_hex("00 00 00 00 00 00 00 00 00 00");
  Reader reader(bytes);
  EXPECT_EQ(reader.reserve_hint(3, 16), 3u);
  EXPECT_EQ(reader.reserve_hint(uint64_t{1} << 32, 16), 10u);
  EXPECT_EQ(reader.reserve_hint(uint64_t{1} << 32, 16, 2), 5u);
  // With 4 MiB left the input would allow 4194304 elements; the memory cap is lower and decides.
  const std::vector<uint8_t> big(4 << 20, 0);
  Reader big_reader(big);
  EXPECT_EQ(big_reader.reserve_hint(uint64_t{1} << 32, 64), kMaxReserveBytes / 64);
}

TEST(ReaderTest, CountsTagsInFrontOfEveryKindOfReadWhenAsked) {
  // One array open and a limit of two levels: one tag in front of the item
  // fits, a second one does not, unless tags are free.
  struct Case {
    const char* name;
    const char* item;
    size_t item_tags;  // the item's own tags: a big number's tag is a level too
    std::function<bool(Reader&)> read;
  };
  const Case cases[] = {
      {"integer", "01", 0, [](Reader& r) { return r.read_int64().ok(); }},
      {"big number", "c2 41 01", 1, [](Reader& r) { return r.read_int64({Tags::Skip, true}).ok(); }},
      {"float", "f9 3c 00", 0, [](Reader& r) { return r.read_float().ok(); }},
      {"simple", "f6", 0, [](Reader& r) { return r.read_simple().ok(); }},
      {"text", "61 61", 0, [](Reader& r) { return r.read_text().ok(); }},
      {"bytes", "41 61", 0, [](Reader& r) { return r.read_bytes().ok(); }},
      {"key", "61 61", 0, [](Reader& r) { return r.read_key().ok(); }},
      {"skipped item", "61 61", 0, [](Reader& r) { return r.skip().ok(); }},
  };
  for (const auto& c : cases) {
    for (size_t tags : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " with tags: " + std::to_string(tags));
      const auto bytes = concat(from_hex("81"), repeat("c6", tags, c.item));
      for (bool counted : {false, true}) {
        Reader reader(bytes, {.tags_count_as_level = counted, .max_depth = 2});
        ASSERT_TRUE(reader.open_array().ok());
        // The array itself is the first level; each counted tag adds one.
        const bool fits = !counted || 1 + c.item_tags + tags <= 2;
        // An integer behind one tag counts 1 + 0 + 1 = 2 and fits; behind two tags it counts 3 and
        // does not. The big number spends a level on its own tag, so one more tag already fails.
        EXPECT_EQ(c.read(reader), fits) << "counted: " << counted;
      }
    }
  }
}

struct DepthCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok_when_tags_are_free;
  bool ok_when_tags_count;
};

// In 255 arrays around a tagged array the containers make 256 levels, and the tag makes 257 when
// counted, so the policies disagree; with 254 arrays both accept. A plain integer adds no level:
// 256 tags in front of it fit even when counted, 257 do not.
TEST(ReaderTest, LimitsNestingTo256LevelsUnderBothTagPolicies) {
  const DepthCase cases[] = {
      {"256 arrays", repeat("81", 255, "80"), true, true},
      {"257 arrays", repeat("81", 256, "80"), false, false},
      {"256 maps", repeat("a1 60", 255, "a0"), true, true},
      {"257 maps", repeat("a1 60", 256, "a0"), false, false},
      {"257 indefinite arrays", concat(repeat("9f", 257, ""), repeat("ff", 257, "")), false, false},
      {"255 arrays around a tagged array", repeat("81", 255, "c6 80"), true, false},
      {"254 arrays around a tagged array", repeat("81", 254, "c6 80"), true, true},
      {"256 arrays around a tagged integer", repeat("81", 256, "c6 01"), true, false},
      {"255 arrays around a tagged integer", repeat("81", 255, "c6 01"), true, true},
      {"256 tags on an integer", repeat("c6", 256, "01"), true, true},
      {"257 tags on an integer", repeat("c6", 257, "01"), true, false},
      {"strings add no level", repeat("81", 255, "7f 61 61 ff"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto free_tags = check_well_formed(c.bytes, {.tags_count_as_level = false});
    EXPECT_EQ(free_tags.ok(), c.ok_when_tags_are_free) << (free_tags.ok() ? "" : free_tags.reason());
    auto counted = check_well_formed(c.bytes, {.tags_count_as_level = true});
    EXPECT_EQ(counted.ok(), c.ok_when_tags_count) << (counted.ok() ? "" : counted.reason());
  }
}

}  // namespace
}  // namespace quorvel::cbor
