// Malformed and hostile inputs: every one gives an error value, never a
// crash, an exception or a large allocation.
#include <gtest/gtest.h>

#include "cbor/payload.h"
#include "cbor/reader.h"
#include "cbor/walk.h"
#include "test_bytes.h"

namespace quorvel::cbor {
namespace {

using testing::AllocationProbe;
using testing::concat;
using testing::from_hex;
using testing::repeat;

// Bit flags, so that a row can name one reader or both. Payload alone marks well-formed CBOR that
// has no place in a JSON payload, such as undefined or a NaN; Both marks input that already fails
// the well-formedness walk.
enum Refused { Walk = 1, Payload = 2, Both = Walk | Payload };

struct MalformedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int refused_by;  // Refused flags; the others accept
};

// Several rows sit one step past a limit. repeat("81", 256, "80") puts 256 one-element arrays
// around an empty one, which makes 257 levels against a limit of 256. 3b 80 00 00 00 00 00 00 00
// stands for -1 - 2^63, one below the int64 range. The chunks c3 and a9 would join to a valid é,
// yet each chunk of a text must be UTF-8 by itself.
std::vector<MalformedCase> malformed_cases() {
  // Ten whole one-byte items to put behind a huge declared size: the first elements read well, so
  // the refusal has to come from the size or from the input running out.
  const auto ten_bytes = from_hex("01 01 01 01 01 01 01 01 01 01");
  return {
      // Heads.
      {"empty input", {}, Both},
      {"reserved head 28", from_hex("1c"), Both},
      {"reserved head 29 on a text", from_hex("7d"), Both},
      {"reserved head 30 on a simple", from_hex("fe"), Both},
      {"reserved head inside an array", from_hex("82 01 9e"), Both},
      {"indefinite integer", from_hex("1f"), Both},
      {"two-byte simple below 32", from_hex("f8 1f"), Both},
      {"other simple value", from_hex("f0"), Both},
      {"simple value 255", from_hex("f8 ff"), Both},
      // Breaks.
      {"stray break", from_hex("ff"), Both},
      {"break in a definite array", from_hex("82 01 ff"), Both},
      {"break in a definite map", from_hex("a1 ff"), Both},
      {"break between key and value", from_hex("bf 61 61 ff"), Both},
      {"break after a whole item", from_hex("01 ff"), Both},
      {"indefinite array without its break", from_hex("9f 01"), Both},
      // Strings.
      {"text with a byte-string chunk", from_hex("7f 41 61 ff"), Both},
      {"bytes with a text chunk", from_hex("5f 61 61 ff"), Both},
      {"text with an indefinite chunk", from_hex("7f 7f 61 61 ff ff"), Both},
      {"text with an integer chunk", from_hex("7f 01 ff"), Both},
      {"text chunks without the break", from_hex("7f 61 61"), Both},
      {"invalid UTF-8", from_hex("61 ff"), Both},
      {"truncated UTF-8 sequence", from_hex("62 c3 28"), Both},
      {"overlong slash", from_hex("62 c0 af"), Both},
      {"overlong three-byte form", from_hex("63 e0 80 af"), Both},
      {"encoded surrogate", from_hex("63 ed a0 80"), Both},
      {"beyond U+10FFFF", from_hex("64 f4 90 80 80"), Both},
      {"code point split across chunks", from_hex("7f 61 c3 61 a9 ff"), Both},
      {"invalid UTF-8 in a key", from_hex("a1 61 ff 01"), Both},
      // Nesting.
      {"257 arrays", repeat("81", 256, "80"), Both},
      {"257 maps", repeat("a1 60", 256, "a0"), Both},
      {"257 indefinite arrays", concat(repeat("9f", 257, ""), repeat("ff", 257, "")), Both},
      // Declared sizes far beyond the input.
      {"array of 2^32 with ten bytes left", concat(from_hex("9b 00 00 00 01 00 00 00 00"), ten_bytes), Both},
      {"map of 2^32 with ten bytes left", concat(from_hex("bb 00 00 00 01 00 00 00 00"), ten_bytes), Both},
      {"text of 2^32 with ten bytes left", concat(from_hex("7b 00 00 00 01 00 00 00 00"), ten_bytes), Both},
      {"bytes of 2^32 with ten bytes left", concat(from_hex("5b 00 00 00 01 00 00 00 00"), ten_bytes), Both},
      {"array of 2^64-1 elements", from_hex("9b ff ff ff ff ff ff ff ff 01"), Both},
      {"text chunk of 2^32", concat(from_hex("7f 7b 00 00 00 01 00 00 00 00"), ten_bytes), Both},
      // Well-formed, but no payload.
      {"repeated key", from_hex("a2 61 61 01 61 61 02"), Payload},
      {"repeated key in an indefinite map", from_hex("bf 61 61 01 61 61 02 ff"), Payload},
      {"repeated key written in chunks", from_hex("a2 61 61 01 7f 61 61 ff 02"), Payload},
      {"half NaN", from_hex("f9 7e 00"), Payload},
      {"single NaN", from_hex("fa 7f c0 00 00"), Payload},
      {"double NaN", from_hex("fb 7f f8 00 00 00 00 00 00"), Payload},
      {"infinity", from_hex("f9 7c 00"), Payload},
      {"minus infinity", from_hex("fb ff f0 00 00 00 00 00 00"), Payload},
      {"-2^64", from_hex("3b ff ff ff ff ff ff ff ff"), Payload},
      {"-2^63-1", from_hex("3b 80 00 00 00 00 00 00 00"), Payload},
      {"big number 1", from_hex("c2 41 01"), Payload},
      {"tagged text", from_hex("d8 20 61 61"), Payload},
      {"byte string", from_hex("41 01"), Payload},
      {"undefined", from_hex("f7"), Payload},
      {"integer key", from_hex("a1 01 01"), Payload},
      {"byte-string key", from_hex("a1 41 61 01"), Payload},
      {"NaN deep inside", from_hex("a1 61 61 81 f9 7e 00"), Payload},
  };
}

// Each row runs under both tag policies and must give the same verdict, so a row whose result
// depends on counting tags does not belong in this table.
TEST(MalformedInputTest, EveryCaseIsRefusedByItsReaders) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    for (bool tags_count : {false, true}) {
      auto walked = check_well_formed(c.bytes, {.tags_count_as_level = tags_count});
      // Equality with the flag tests acceptance as well as refusal: a row marked Payload fails
      // here if the walk starts to refuse it.
      EXPECT_EQ(!walked.ok(), (c.refused_by & Walk) != 0) << "tags count: " << tags_count;
      auto decoded = decode_payload(c.bytes, {.tags_count_as_level = tags_count});
      // Every row carries the Payload bit, so decoding must fail on all of them.
      EXPECT_EQ(!decoded.ok(), (c.refused_by & Payload) != 0) << "tags count: " << tags_count;
    }
  }
}

// A head of nine bytes can claim 2^32 elements. Reserving by that claim would ask for gigabytes,
// so the readers have to bound a reservation by the bytes left, here ten.
TEST(MalformedInputTest, ADeclaredSizeNeverReservesMoreThanTheInputHolds) {
  const auto ten_bytes = from_hex("01 01 01 01 01 01 01 01 01 01");
  for (const char* head : {"9b 00 00 00 01 00 00 00 00", "bb 00 00 00 01 00 00 00 00",
                           "7b 00 00 00 01 00 00 00 00", "5b 00 00 00 01 00 00 00 00",
                           "9a ff ff ff ff", "99 ff ff"}) {
    SCOPED_TRACE(head);
    // Built before the probe is armed, and largest() is taken before the first expectation, so
    // neither this vector nor failure texts enter the figure.
    const auto bytes = concat(from_hex(head), ten_bytes);
    AllocationProbe::arm();
    auto walked = check_well_formed(bytes);
    auto decoded = decode_payload(bytes);
    // The direct string reads run on every head: 7b matches read_text and 5b matches read_bytes,
    // so there the declared length is what fails; the other heads are of the wrong type and must
    // fail just as cheaply.
    Reader text_reader(bytes);
    auto text = text_reader.read_text();
    Reader bytes_reader(bytes);
    auto raw = bytes_reader.read_bytes();
    const size_t largest = AllocationProbe::largest();
    EXPECT_FALSE(walked.ok());
    EXPECT_FALSE(decoded.ok());
    EXPECT_FALSE(text.ok());
    EXPECT_FALSE(raw.ok());
    // Ten elements of a JSON value and a reason text at most.
    EXPECT_LT(largest, 1024u);
  }
}

TEST(MalformedInputTest, AValidItemCutAtAnyByteIsRefused) {
  // A payload that uses every kind of item the bridge accepts, with
  // indefinite lengths and wide heads.
  const auto whole = from_hex(
      "a6"                                  // map of 6
      "61 61 9f 01 38 63 fb 3f f1 99 99 99 99 99 9a ff"  // "a": [_ 1, -100, 1.1]
      "61 62 7f 63 68 c3 a9 61 6c ff"       // "b": (_ "h\u00e9", "l")
      "61 63 bf 61 64 f5 61 65 f6 ff"       // "c": {_ "d": true, "e": null}
      "61 66 1b 00 00 00 01 00 00 00 00"    // "f": 2^32
      "61 67 f9 3e 00"                      // "g": 1.5 (half)
      "61 68 80");                          // "h": []
  // The uncut item must pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(check_well_formed(whole).ok());
  auto decoded = decode_payload(whole);
  ASSERT_TRUE(decoded.ok()) << decoded.reason();
  // The text shows how the forms decode: 38 63 is -1 - 99 = -100, the chunks of "b" are joined,
  // and the half float 1.5 is widened without loss.
  EXPECT_EQ(decoded->dump(), R"({"a":[1,-100,1.1],"b":"hél","c":{"d":true,"e":null},"f":4294967296,"g":1.5,"h":[]})");
  // The item has 56 bytes, so cuts run from 0, an empty input, to 55, which drops just the final
  // 80 and leaves the key "h" without its value.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The bytes behind the cut are still in memory, so a reader that looked past the end of the
    // span would find the right data and accept; a refusal shows that it kept to the span.
    const std::span<const uint8_t> prefix(whole.data(), cut);
    EXPECT_FALSE(walk_item(prefix).ok());
    EXPECT_FALSE(decode_payload(prefix).ok());
  }
}

}  // namespace
}  // namespace quorvel::cbor
