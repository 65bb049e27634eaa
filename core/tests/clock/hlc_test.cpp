/*
 * Checks the text form of an HLC: 13 hex digits of wall milliseconds, 8 of counter and a
 * 26-character device id, joined by hyphens to 49 bytes. The fixed width makes plain string
 * comparison agree with comparing the three fields in turn. The parsers accept exactly what the
 * encoders produce and return an error that quotes the refused text.
 */
#include "clock/hlc.h"

#include <gtest/gtest.h>

#include "base/bug.h"

namespace quorvel::clock {
namespace {

constexpr const char* kDevice = "01HZY3Q5V9KX0000000000000A";

TEST(HlcTest, EncodesFixedWidthLowerCaseHex) {
  EXPECT_EQ(encode_watermark(1'700'000'000'000, 5), "0018bcfe56800-00000005");
  Hlc hlc{1'700'000'000'000, 5, kDevice};
  EXPECT_EQ(hlc.encode(), std::string("0018bcfe56800-00000005-") + kDevice);
  EXPECT_EQ((Hlc{MAX_WALL_MS, MAX_COUNTER, kDevice}.encode().size()), HLC_TEXT_LEN);
  // encode() returns a plain string and has no error to return, so a wall time past the maximum
  // throws Bug.
  EXPECT_THROW((Hlc{MAX_WALL_MS + 1, 0, kDevice}.encode()), Bug);
}

TEST(HlcTest, TextOrderIsValueOrder) {
  // Each value is greater than the one before it. The step from 15 to 16 needs the zero padding:
  // bare "10" would sort below "f". The two entries at (1, 1) differ in the device id alone, which
  // breaks the tie.
  Hlc values[] = {{0, 0, kDevice},
                  {1, 0, kDevice},
                  {1, 1, kDevice},
                  {1, 1, "01HZY3Q5V9KX0000000000000B"},
                  {15, 0, kDevice},
                  {16, 0, kDevice},
                  {MAX_WALL_MS, MAX_COUNTER, kDevice}};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(values[i - 1].encode(), values[i].encode()) << i;
  }
}

TEST(HlcTest, ParsesOnlyTheCanonicalForm) {
  std::string good = std::string("0018bcfe56800-00000005-") + kDevice;
  auto parsed = Hlc::parse(good);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->wall_ms, 1'700'000'000'000u);
  EXPECT_EQ(parsed->counter, 5u);
  EXPECT_EQ(parsed->device_id, kDevice);
  EXPECT_EQ(parsed->encode(), good);

  // The entry with é has the right length of 49 bytes, since that letter takes two in UTF-8, so a
  // length check alone would let it through.
  std::string bad[] = {
      "0018BCFE56800-00000005-01HZY3Q5V9KX0000000000000A",   // upper-case hex
      "0018bcfe56800-00000005-01HZY3Q5V9KX0000000000000I",   // I in the device id
      "0018bcfe56800-00000005-01HZY3Q5V9KX0000000000000L",
      "0018bcfe56800-00000005-01HZY3Q5V9KX0000000000000O",
      "0018bcfe56800-00000005-01HZY3Q5V9KX0000000000000U",
      "0018bcfe56800-00000005-01hzy3q5v9kx0000000000000a",   // lower-case device id
      "0018bcfe56800-00000005-01HZY3Q5V9KX000000000000A",    // 48 characters
      "0018bcfe56800-00000005-01HZY3Q5V9KX00000000000000A",  // 50 characters
      "0018bcfe56800_00000005-01HZY3Q5V9KX0000000000000A",   // wrong separator
      "0018bcfe56800-00000005_01HZY3Q5V9KX0000000000000A",
      "+018bcfe56800-00000005-01HZY3Q5V9KX0000000000000A",   // sign
      "0018bcfe56800-0000000g-01HZY3Q5V9KX0000000000000A",
      "0018bcfe5680é-00000005-01HZY3Q5V9KX0000000000000",    // non-ASCII, 49 bytes
      "",
  };
  for (const auto& text : bad) {
    auto r = Hlc::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, "非法的 HLC 编码:" + text);
  }
}

TEST(HlcTest, WatermarkRefusals) {
  auto ok = parse_watermark("0018bcfe56800-00000005");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->wall_ms, 1'700'000'000'000u);
  EXPECT_EQ(ok->counter, 5u);

  // The entry with a space has the right length of 22, and a lenient number parser could read its
  // "-0000005" as a signed value.
  const char* bad[] = {
      "0018BCFE56800-00000005",   // upper case
      "018bcfe56800-00000005",    // 12 wall digits
      "0018bcfe56800-000000005",  // 9 counter digits
      "0018bcfe56800000000005",   // no separator
      "0018bcfe56800-0000000x",
      "0018bcfe56800 -0000005",
      "",
  };
  for (const char* text : bad) {
    auto r = parse_watermark(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, std::string("非法的 HLC 水位编码:") + text);
  }
}

}  // namespace
}  // namespace quorvel::clock
