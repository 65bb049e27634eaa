#include "cbor/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "test_bytes.h"

namespace quorvel::cbor {
namespace {

using testing::to_hex;

struct WriteCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> write;
  const char* bytes;
};

TEST(WriterTest, WritesTheOneFormOfEachItem) {
  const std::vector<uint8_t> raw = {1, 2};
  const WriteCase cases[] = {
      {"0", [](auto& out) { write_int(out, 0); }, "00"},
      {"-1", [](auto& out) { write_int(out, -1); }, "20"},
      {"-24", [](auto& out) { write_int(out, -24); }, "37"},
      {"-25", [](auto& out) { write_int(out, -25); }, "38 18"},
      {"int64 min", [](auto& out) { write_int(out, std::numeric_limits<int64_t>::min()); },
       "3b 7f ff ff ff ff ff ff ff"},
      {"uint64 max", [](auto& out) { write_unsigned(out, UINT64_MAX); }, "1b ff ff ff ff ff ff ff ff"},
      {"text", [](auto& out) { write_text(out, "op_id"); }, "65 6f 70 5f 69 64"},
      {"empty text", [](auto& out) { write_text(out, ""); }, "60"},
      {"bytes", [&](auto& out) { write_bytes(out, raw); }, "42 01 02"},
      {"false", [](auto& out) { write_bool(out, false); }, "f4"},
      {"true", [](auto& out) { write_bool(out, true); }, "f5"},
      {"null", [](auto& out) { write_null(out); }, "f6"},
      {"1.0 as a double", [](auto& out) { write_double(out, 1.0); }, "fb 3f f0 00 00 00 00 00 00"},
      {"-0.0 as a double", [](auto& out) { write_double(out, -0.0); }, "fb 80 00 00 00 00 00 00 00"},
      {"1.5 is not shortened", [](auto& out) { write_double(out, 1.5); }, "fb 3f f8 00 00 00 00 00 00"},
      {"array head", [](auto& out) { write_array_head(out, 500); }, "99 01 f4"},
      {"map head", [](auto& out) { write_map_head(out, 7); }, "a7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {0xAA};  // appends, keeps what was there
    c.write(out);
    EXPECT_EQ(to_hex(out), std::string("aa ") + c.bytes);
  }
}

}  // namespace
}  // namespace quorvel::cbor
