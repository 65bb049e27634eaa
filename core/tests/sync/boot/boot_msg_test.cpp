/*
 * Checks the CBOR form of the boot messages Req, Offer and Chunk in both directions. The writer
 * tests compare write_boot_msg's output byte for byte or by size, the reader test runs
 * read_boot_msg over a table of accepted and refused inputs, and the last test joins the two with
 * seeded random messages. The reader takes several spellings of a message while the writer
 * produces one, so a change in leniency shows in the table and a change of the wire bytes in the
 * writer tests. The tests share small builders but no state.
 */
#include "sync/boot/boot_msg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sync/engine/cbor_bytes.h"

namespace quorvel::sync::boot {
namespace {

using namespace testing::cbor_bytes;

// 26 characters, so its CBOR text head takes two bytes (lengths up to 23 fit in one); the overhead
// figures below count 28 bytes for this value.
const std::string kTransfer = "01HZY3V6K8Q2M4N5P7R9S0T1W3";

// Starts from an empty buffer, so the sizes measured below are those of one message.
Bytes encode(const BootMsg& msg) {
  Bytes out;
  write_boot_msg(msg, out);
  return out;
}

BootMsg offer(std::string transfer, int64_t bytes, Bytes sha) {
  return BootMsg{BootMsg::Offer{std::move(transfer), bytes, std::move(sha)}};
}

BootMsg chunk(std::string transfer, uint32_t idx, bool last, Bytes data) {
  return BootMsg{BootMsg::Chunk{std::move(transfer), idx, last, std::move(data)}};
}

// 0x63 is the head of a three-byte text; with no fields to carry, Req needs no map around its
// name.
TEST(BootMsgWriter, ReqIsTheBareName) { EXPECT_EQ(hex(encode(BootMsg{BootMsg::Req{}})), "63 52 65 71"); }

TEST(BootMsgWriter, OfferAndChunkAsOneEntryMaps) {
  struct Case {
    const char* name;
    BootMsg msg;
    Bytes expected;
  };
  // The heads can be checked by hand: 0x19 0x01 0x2C is 300 (1 * 256 + 44), 0xF5 is true, 0x42
  // opens a byte string of two. A negative value v is stored as -1 - v under major type 1, so -2
  // becomes 0x21. An empty digest still writes its head, 0x40.
  const Case cases[] = {
      {"Offer", offer("t", 300, {0xAA, 0xBB}),
       raw({0xA1, 0x65, 'O', 'f', 'f', 'e', 'r', 0xA3, 0x68, 't', 'r', 'a', 'n', 's', 'f', 'e', 'r', 0x61,
            't', 0x65, 'b', 'y', 't', 'e', 's', 0x19, 0x01, 0x2C, 0x66, 's', 'h', 'a', '2', '5', '6', 0x42,
            0xAA, 0xBB})},
      {"Offer with a negative size is major type 1", offer("t", -2, {}),
       map(1) + text("Offer") + map(3) + text("transfer") + text("t") + text("bytes") + raw({0x21}) +
           text("sha256") + raw({0x40})},
      {"Chunk", chunk("t", 1, true, {7}),
       raw({0xA1, 0x65, 'C', 'h', 'u', 'n', 'k', 0xA4, 0x68, 't', 'r', 'a', 'n', 's', 'f', 'e', 'r', 0x61,
            't', 0x63, 'i', 'd', 'x', 0x01, 0x64, 'l', 'a', 's', 't', 0xF5, 0x64, 'd', 'a', 't', 'a', 0x41,
            0x07})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(encode(c.msg)), hex(c.expected));
  }
}

// A full chunk carries 65 bytes around its data, plus its index's encoding.
TEST(BootMsgWriter, FullChunkOverheadGrowsWithTheIndex) {
  // The 65 bytes are 1 for the outer map, 6 for the name, 1 for the inner map, 23 for the four
  // keys, 28 for the transfer, 1 for the flag and 5 for the data's head, as 262144 needs a
  // four-byte length.
  const Bytes data(262144, 0x5C);
  // The limits lie where CBOR widens an unsigned integer: up to 23 it sits in the head byte,
  // beyond that 1, 2 or 4 bytes follow. Index 65536 takes five bytes in all, hence 65 + 5 = 70.
  const struct {
    uint32_t idx;
    size_t overhead;
  } cases[] = {{0, 66},      {23, 66},     {24, 67},     {255, 67},
               {256, 68},    {65535, 68},  {65536, 70},  {std::numeric_limits<uint32_t>::max(), 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("idx {}", c.idx));
    EXPECT_EQ(encode(chunk(kTransfer, c.idx, false, data)).size() - data.size(), c.overhead);
  }
}

struct ReadCase {
  const char* name;
  Bytes input;
  std::optional<BootMsg> expected;  // nullopt: refused
};

// Takes both values already encoded, so a case can put an item of the wrong type where the size or
// digest belongs.
Bytes offer_fields(const Bytes& bytes_value, const Bytes& sha_value) {
  return map(3) + text("transfer") + text("t") + text("bytes") + bytes_value + text("sha256") + sha_value;
}

// The three arguments are encoded items as well; the key order is the one the writer uses.
Bytes chunk_fields(const Bytes& idx, const Bytes& last, const Bytes& data) {
  return map(4) + text("transfer") + text("t") + text("idx") + idx + text("last") + last + text("data") + data;
}

// Names and keys may come as text or byte strings, behind tags and in another order, and an
// unknown key is skipped with its whole value. An array stands for the fields in order but needs
// the exact count. Values are held to their types: a text is no digest, a byte string no transfer,
// 1 no bool. A missing or repeated field refuses the message.
TEST(BootMsgReader, AcceptsAndRefusesByTheTable) {
  const BootMsg req{BootMsg::Req{}};
  // Several spellings have to decode to this one value, so size 5 and digest {1, 2} recur through
  // the table.
  const BootMsg small_offer = offer("t", 5, {1, 2});
  const Bytes offer_name = map(1) + text("Offer");
  const Bytes chunk_name = map(1) + text("Chunk");
  // At the limits, 0x3B with 2^63 - 1 means -1 - (2^63 - 1) = -2^63, the lowest int64_t, and is
  // accepted; 0x1B with 2^63 is one above the highest and refused. An idx of 4,294,967,296 must be
  // refused, not wrapped to 0. The value 0x1C after Req is not well-formed CBOR, which shows that
  // it is left undecoded.
  const ReadCase cases[] = {
      {"Req as written", raw({0x63, 'R', 'e', 'q'}), req},
      {"Req as a byte string", byte_string({'R', 'e', 'q'}), req},
      {"Req behind a tag", tag(55799) + text("Req"), req},
      {"Req as a map whose value is not read", map(1) + text("Req") + raw({0x1C}), req},
      {"req in lower case", text("req"), std::nullopt},
      {"a name of the peer messages", text("Want"), std::nullopt},
      {"Offer as a bare name", text("Offer"), std::nullopt},
      {"an integer", uint(0), std::nullopt},
      {"a map of two entries", map(2) + text("Req") + kNull + text("Req") + kNull, std::nullopt},
      {"an empty map", map(0), std::nullopt},
      {"Offer as written", offer_name + offer_fields(uint(5), byte_string({1, 2})), small_offer},
      {"Offer with keys as byte strings and in another order",
       map(1) + byte_string({'O', 'f', 'f', 'e', 'r'}) + map(3) + byte_string({'s', 'h', 'a', '2', '5', '6'}) +
           byte_string({1, 2}) + text("bytes") + uint(5) + text("transfer") + text("t"),
       small_offer},
      {"Offer with an unknown key whose map has an integer key", offer_name + map(4) + text("x") + map(1) + uint(1) + uint(2) +
                                        text("transfer") + text("t") + text("bytes") + uint(5) +
                                        text("sha256") + byte_string({1, 2}),
       small_offer},
      {"Offer as an array", offer_name + array(3) + text("t") + uint(5) + byte_string({1, 2}), small_offer},
      {"Offer as an array of two", offer_name + array(2) + text("t") + uint(5), std::nullopt},
      {"Offer as a text", offer_name + text("t"), std::nullopt},
      {"Offer without sha256", offer_name + map(2) + text("transfer") + text("t") + text("bytes") + uint(5),
       std::nullopt},
      {"Offer naming bytes twice", offer_name + map(4) + text("transfer") + text("t") + text("bytes") + uint(5) +
                                       text("bytes") + uint(5) + text("sha256") + byte_string({}),
       std::nullopt},
      {"Offer bytes at the smallest signed 64-bit value",
       offer_name + offer_fields(raw({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), byte_string({})),
       offer("t", std::numeric_limits<int64_t>::min(), {})},
      {"Offer bytes of 2^63", offer_name + offer_fields(raw({0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0}), byte_string({})),
       std::nullopt},
      {"Offer sha256 as an array of integers",
       offer_name + offer_fields(uint(5), array(2) + uint(1) + uint(2)), small_offer},
      {"Offer sha256 as an indefinite byte string",
       offer_name + offer_fields(uint(5), kIndefiniteBytes + byte_string({1}) + byte_string({2}) + kBreak),
       small_offer},
      {"Offer sha256 as a text", offer_name + offer_fields(uint(5), text("ab")), std::nullopt},
      {"tags everywhere", tag(1) + map(1) + tag(2) + text("Offer") + tag(3) + map(3) + text("transfer") + tag(4) +
                              text("t") + text("bytes") + tag(5) + uint(5) + text("sha256") + tag(6) +
                              byte_string({1, 2}),
       small_offer},
      {"Chunk as written", chunk_name + chunk_fields(uint(2), kTrue, byte_string({9})), chunk("t", 2, true, {9})},
      {"Chunk as an array", chunk_name + array(4) + text("t") + uint(2) + kFalse + byte_string({}),
       chunk("t", 2, false, {})},
      {"Chunk as an array of three", chunk_name + array(3) + text("t") + uint(2) + kFalse, std::nullopt},
      {"Chunk idx at 4,294,967,295", chunk_name + chunk_fields(uint(4294967295u), kFalse, byte_string({})),
       chunk("t", 4294967295u, false, {})},
      {"Chunk idx at 4,294,967,296", chunk_name + chunk_fields(uint(4294967296u), kFalse, byte_string({})),
       std::nullopt},
      {"Chunk idx negative", chunk_name + chunk_fields(integer(-1), kFalse, byte_string({})), std::nullopt},
      {"Chunk last as 1", chunk_name + chunk_fields(uint(0), uint(1), byte_string({})), std::nullopt},
      {"Chunk data as an array holding 256", chunk_name + chunk_fields(uint(0), kFalse, array(1) + uint(256)),
       std::nullopt},
      {"Chunk without data", chunk_name + map(3) + text("transfer") + text("t") + text("idx") + uint(0) +
                                 text("last") + kFalse,
       std::nullopt},
      {"Chunk transfer as a byte string", chunk_name + map(4) + text("transfer") + byte_string({'t'}) +
                                              text("idx") + uint(0) + text("last") + kFalse + text("data") +
                                              byte_string({}),
       std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_boot_msg(c.input);
    // A refusal is judged by ok() alone, whatever the reason; the continue keeps the code below
    // from reading a value that is not there.
    if (!c.expected) {
      EXPECT_FALSE(read.ok()) << hex(c.input);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_TRUE(*read == *c.expected);
  }
}

TEST(BootMsgRoundTrip, RandomMessagesReadBackAndWriteTheSameBytes) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    // A fresh engine per seed, so a failing seed can be run without those before it.
    std::mt19937_64 rng(seed);
    auto random_bytes = [&](size_t n) {
      Bytes out(n);
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      return out;
    };
    // One character from '0' to 'Z' (48 + 42 = 90), repeated 0 to 39 times: it may be empty, and
    // it crosses from one-byte to two-byte text heads at 24.
    const std::string transfer(rng() % 40, static_cast<char>('0' + rng() % 43));
    // The cast to int64_t lets sizes be negative: the codec accepts them, and BootReceiver::start
    // is what refuses them. Data of up to 2999 bytes passes through one-, two- and three-byte
    // heads.
    const BootMsg msgs[] = {
        BootMsg{BootMsg::Req{}},
        offer(transfer, static_cast<int64_t>(rng()), random_bytes(rng() % 40)),
        chunk(transfer, static_cast<uint32_t>(rng()), rng() % 2 == 0, random_bytes(rng() % 3000)),
    };
    for (const BootMsg& msg : msgs) {
      const Bytes written = encode(msg);
      const auto read = read_boot_msg(written);
      ASSERT_TRUE(read.ok()) << read.reason();
      ASSERT_TRUE(*read == msg);
      // Writing the message again shows that the value read back leads to the same bytes, not
      // merely to an equal message.
      ASSERT_EQ(encode(*read), written);
    }
  }
}

}  // namespace
}  // namespace quorvel::sync::boot
