/*
 * Checks the bridge between JSON values and CBOR. Known values are written to exact bytes, decoded
 * again and compared through their canonical text. The other tests cover the line between integers
 * and floats, values that have no CBOR form, and looser input such as indefinite lengths.
 * decode_payload takes a byte buffer by itself, while read_payload continues on a Reader that may
 * already stand inside open containers, whose levels then count against the nesting limit.
 */
#include "cbor/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cbor/canonical_text.h"
#include "test_bytes.h"

namespace quorvel::cbor {
namespace {

using nlohmann::json;
using testing::concat;
using testing::from_hex;
using testing::repeat;
using testing::to_hex;

struct BridgeCase {
  const char* json_text;
  const char* cbor;
};

TEST(PayloadTest, WritesTheCanonicalItemAndReadsItBack) {
  const BridgeCase cases[] = {
      {"{}", "a0"},
      {"[]", "80"},
      {"null", "f6"},
      {"true", "f5"},
      {"0", "00"},
      {"-1", "20"},
      {"18446744073709551615", "1b ff ff ff ff ff ff ff ff"},
      {"-9223372036854775808", "3b 7f ff ff ff ff ff ff ff"},
      {"1.0", "fb 3f f0 00 00 00 00 00 00"},
      {"-0.0", "fb 80 00 00 00 00 00 00 00"},
      {"\"é\"", "62 c3 a9"},
      // Keys in ascending byte order, whatever order the text had; "B" (0x42)
      // before "a" (0x61) before "é" (0xC3).
      {R"({"é":1,"a":[2,{"z":null,"y":false}],"B":"x"})",
       "a3 61 42 61 78 61 61 82 02 a2 61 79 f4 61 7a f6 62 c3 a9 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    const json value = json::parse(c.json_text);
    std::vector<uint8_t> out;
    ASSERT_TRUE(write_payload(value, out).ok());
    EXPECT_EQ(to_hex(out), c.cbor);
    auto back = decode_payload(out);
    ASSERT_TRUE(back.ok()) << back.reason();
    // Canonical text is the measure because == on nlohmann values treats 1 and 1.0, and 0.0 and
    // -0.0, as equal and would miss a changed number kind.
    EXPECT_EQ(canonical_text(*back), canonical_text(value));
    // The JSON library's own reader, as an independent oracle.
    EXPECT_EQ(canonical_text(json::from_cbor(out)), canonical_text(value));
  }
}

TEST(PayloadTest, KeepsIntegersAndFloatsApart) {
  // 1 and 1.0 are two payloads; half and single floats come back as floats.
  const auto half_one = from_hex("a2 61 61 01 61 62 f9 3c 00");
  auto value = decode_payload(half_one);
  ASSERT_TRUE(value.ok()) << value.reason();
  EXPECT_EQ(canonical_text(*value), R"({"a":1,"b":1.0})");
  EXPECT_FALSE(payload_equal(json::parse("1"), json::parse("1.0")));
  EXPECT_TRUE(payload_equal(json::parse(R"({"b":1,"a":2})"), json::parse(R"({"a":2,"b":1})")));
  // Plain double comparison calls these equal; payload_equal keeps them apart, as their bytes
  // differ in the sign bit.
  EXPECT_FALSE(payload_equal(json(0.0), json(-0.0)));
}

// In the nested row a finite 1 stands in front of the infinity, so the failure can come after part
// of the output was produced; that part must not stay in the vector.
TEST(PayloadTest, RefusesValuesWithoutACborFormAndAppendsNothing) {
  const json cases[] = {
      json(std::numeric_limits<double>::quiet_NaN()),
      json(std::numeric_limits<double>::infinity()),
      json::object({{"a", json::array({1, -std::numeric_limits<double>::infinity()})}}),
      json::binary({1, 2}),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.dump());
    // One byte up front tells appending nothing from clearing the vector.
    std::vector<uint8_t> out = {0x01};
    EXPECT_FALSE(write_payload(value, out).ok());
    EXPECT_EQ(out, std::vector<uint8_t>{0x01});
  }
}

TEST(PayloadTest, ReadsInsideARecordAndCountsItsLevelsThere) {
  // The payload is the value of a record map: its levels add to the map's.
  const auto deep = concat(from_hex("a1 61 70"), repeat("81", 254, "80"));  // 1 + 255 levels
  // The reader must stand on the value of "p" before the payload is read. The open map is level 1,
  // and 254 one-element arrays around an empty one add 255, which just reaches the limit of 256.
  Reader reader(deep);
  ASSERT_TRUE(reader.open_map().ok());
  ASSERT_TRUE(reader.read_text().ok());
  EXPECT_TRUE(read_payload(reader).ok());

  const auto too_deep = concat(from_hex("a1 61 70"), repeat("81", 255, "80"));  // 1 + 256 levels
  Reader deep_reader(too_deep);
  ASSERT_TRUE(deep_reader.open_map().ok());
  ASSERT_TRUE(deep_reader.read_text().ok());
  EXPECT_FALSE(read_payload(deep_reader).ok());
}

// The key arrives as chunks "k" and "1" and must join to "k1". Reader::read_key refuses an
// indefinite key, so payload keys cannot depend on it.
TEST(PayloadTest, AcceptsIndefiniteLengthsAndChunkedKeys) {
  const auto bytes = from_hex("bf 7f 61 6b 61 31 ff 9f 01 ff ff");
  auto value = decode_payload(bytes);
  ASSERT_TRUE(value.ok()) << value.reason();
  EXPECT_EQ(canonical_text(*value), R"({"k1":[1]})");
}

}  // namespace
}  // namespace quorvel::cbor
