/*
 * Checks the CBOR writing functions against exact bytes, and ByteCounter against the length of
 * those bytes. Each case keeps one generic lambda in two forms, one for a buffer and one for a
 * counter, and the test runs both and compares the results.
 */
#include "cbor/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "test_bytes.h"

namespace quorvel::cbor {
namespace {

using testing::to_hex;

// Each case writes once into a buffer and once into a byte counter.
struct WriteCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> write;
  std::function<void(ByteCounter&)> count;
  // Compared as text with to_hex(), so it must be lowercase with single spaces.
  const char* bytes;
};

template <class Write>
WriteCase write_case(const char* name, Write write, const char* bytes) {
  // The lambda takes auto&, so the same one converts to both function types.
  return {name, write, write, bytes};
}

// CBOR stores a negative n as -1 - n: -24 becomes 23 and still fits the first byte, 20 + 17 = 37
// in hex, while -25 becomes 24 and needs a second one, 38 18. The array length 500 is 0x01f4,
// hence 99 01 f4.
TEST(WriterTest, WritesTheOneFormOfEachItem) {
  const std::vector<uint8_t> raw = {1, 2};
  const WriteCase cases[] = {
      write_case(
          "0", [](auto& out) { write_int(out, 0); }, "00"),
      write_case(
          "-1", [](auto& out) { write_int(out, -1); }, "20"),
      write_case(
          "-24", [](auto& out) { write_int(out, -24); }, "37"),
      write_case(
          "-25", [](auto& out) { write_int(out, -25); }, "38 18"),
      write_case(
          "int64 min", [](auto& out) { write_int(out, std::numeric_limits<int64_t>::min()); },
          "3b 7f ff ff ff ff ff ff ff"),
      write_case(
          "uint64 max", [](auto& out) { write_unsigned(out, UINT64_MAX); },
          "1b ff ff ff ff ff ff ff ff"),
      write_case(
          "text", [](auto& out) { write_text(out, "op_id"); }, "65 6f 70 5f 69 64"),
      write_case(
          "empty text", [](auto& out) { write_text(out, ""); }, "60"),
      write_case(
          "bytes", [&](auto& out) { write_bytes(out, raw); }, "42 01 02"),
      write_case(
          "false", [](auto& out) { write_bool(out, false); }, "f4"),
      write_case(
          "true", [](auto& out) { write_bool(out, true); }, "f5"),
      write_case(
          "null", [](auto& out) { write_null(out); }, "f6"),
      write_case(
          "1.0 as a double", [](auto& out) { write_double(out, 1.0); },
          "fb 3f f0 00 00 00 00 00 00"),
      write_case(
          "-0.0 as a double", [](auto& out) { write_double(out, -0.0); },
          "fb 80 00 00 00 00 00 00 00"),
      write_case(
          "1.5 is not shortened", [](auto& out) { write_double(out, 1.5); },
          "fb 3f f8 00 00 00 00 00 00"),
      write_case(
          "array head", [](auto& out) { write_array_head(out, 500); }, "99 01 f4"),
      write_case(
          "map head", [](auto& out) { write_map_head(out, 7); }, "a7"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {0xAA};  // appends, keeps what was there
    c.write(out);
    EXPECT_EQ(to_hex(out), std::string("aa ") + c.bytes);
    // Starts at 1 to match the byte already in the buffer, so both must end at the same total.
    ByteCounter counter{1};  // adds, as the buffer appends
    c.count(counter);
    EXPECT_EQ(counter.bytes, out.size());
  }
}

}  // namespace
}  // namespace quorvel::cbor
