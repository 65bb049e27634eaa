/*
 * Checks the CBOR form of the sync messages in both directions. The writer tests compare encode()
 * with bytes put together by hand from the cbor_bytes helpers, so most expectations do not depend
 * on the writer itself. The reader tests walk a table of raw inputs, each paired with the message
 * it must give or with nullopt for a refusal. The last part builds random messages from fixed
 * seeds and sends them through writer, reader and writer again, expecting an equal message and
 * equal bytes.
 */
#include "sync/engine/msg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/remote_ops.h"
#include "sync/engine/cbor_bytes.h"

namespace quorvel::sync::engine {
namespace {

using namespace testing::cbor_bytes;
using nlohmann::json;

// The worked example below relies on this id being 26 bytes long: its text head there is 78 1A.
const std::string kOrigin = testing::device_id('A');
const std::string kImage = "01HZY3V6K8Q2M4N5P7R9S0T1W2";
const std::string kTransfer = "01HZY3V6K8Q2M4N5P7R9S0T1W3";

// write_msg appends, so each call starts from an empty buffer and returns one message alone.
Bytes encode(const Msg& msg) {
  Bytes out;
  write_msg(msg, out);
  return out;
}

Msg want(std::string origin, int64_t from_seq) { return Msg{Msg::Want{std::move(origin), from_seq}}; }

Msg chunk(uint32_t idx, bool last, Bytes data) {
  return Msg{Msg::BlobChunk{kImage, kTransfer, idx, last, std::move(data)}};
}

// A nullopt for lan or caps means the key is left out of the encoding; an empty caps list is a
// different value and is written as a list.
Msg hello(std::map<std::string, int64_t> watermarks, std::optional<lan::LanAd> lan = std::nullopt,
          std::optional<std::vector<std::string>> caps = std::nullopt) {
  return Msg{Msg::Hello{std::move(watermarks), std::move(lan), std::move(caps)}};
}

// Has the optional listen part filled in, so tests that use it cover the nested value as well.
lan::LanAd sample_ad() { return lan::LanAd{{1, 2, 3}, 7, lan::LanListen{4242, {"192.168.1.20"}}}; }

replay::RemoteOp sample_op(json payload = json::object({{"title", "x"}})) {
  return replay::RemoteOp{"01HZY3V6K8Q2M4N5P7R9S0T1W4",
                          testing::hlc_text(1700000000000, 0, kOrigin),
                          "item",
                          "01HZY3V6K8Q2M4N5P7R9S0T1W5",
                          "create",
                          std::move(payload),
                          1};
}

// An Ops message whose record payload holds `arrays` nested arrays: the
// message then has 5 + arrays levels (outer map, body, list, record,
// payload object, the arrays).
Msg nested_ops(size_t arrays) {
  // The innermost array already counts as one, hence the loop from 1: three arrays give [[[]]].
  // The count must be at least 1, as 0 would still yield one array. With 251 arrays the message
  // reaches 256 levels, the deepest the reader table accepts, and 252 makes the 257 that it
  // refuses.
  json inner = json::array();
  for (size_t i = 1; i < arrays; ++i) inner = json::array({inner});
  return Msg{Msg::Ops{kOrigin, {sample_op(json::object({{"a", inner}}))}}};
}

// The map-form encoding without its outer one-entry map head: the variant
// name on its own, then the body.
Bytes bare_form(const Msg& msg) {
  // Dropping the outer map does not buy an extra level: the reader table expects the same bound
  // for this form, 251 arrays accepted and 252 refused.
  Bytes out = encode(msg);
  // One byte is enough because the head of a one-entry map is the single byte A1.
  out.erase(out.begin());
  return out;
}

// ---------------------------------------------------------------------------
// What the writer writes

TEST(MsgWriter, WantWorkedExampleIsFiftyThreeBytes) {
  // The sizes add up as 1 for the outer map, 5 for the name, 1 for the body map, 7 for the origin
  // key, 2 + 26 for its value, 9 for the from_seq key and 2 for the number 42 (18 2A), 53 in all.
  Bytes expected = raw({0xA1, 0x64, 'W', 'a', 'n', 't', 0xA2, 0x66, 'o', 'r', 'i', 'g', 'i', 'n',
                        0x78, 0x1A});
  expected.insert(expected.end(), kOrigin.begin(), kOrigin.end());
  expected = expected + raw({0x68, 'f', 'r', 'o', 'm', '_', 's', 'e', 'q', 0x18, 0x2A});
  const Bytes written = encode(want(kOrigin, 42));
  EXPECT_EQ(written.size(), 53u);
  EXPECT_EQ(hex(written), hex(expected));
}

TEST(MsgWriter, FullBlobChunkPrefixAndDataHead) {
  // 262,144 is 0x00040000, too large for a two-byte length, so the data head must be 5A followed
  // by four length bytes.
  const Msg msg = chunk(0, false, Bytes(262144, 0xAB));
  const Bytes written = encode(msg);
  const Bytes prefix = raw({0xA1, 0x69, 'B', 'l', 'o', 'b', 'C', 'h', 'u', 'n', 'k', 0xA5, 0x68,
                            'i', 'm', 'a', 'g', 'e', '_', 'i', 'd'});
  // Stops here if the output is too short, because the iterators below would otherwise run past
  // its end.
  ASSERT_GT(written.size(), prefix.size());
  EXPECT_EQ(hex(Bytes(written.begin(), written.begin() + prefix.size())), hex(prefix));
  // The data comes last: its key, its head, then the bytes.
  const Bytes tail_head = text("data") + raw({0x5A, 0x00, 0x04, 0x00, 0x00});
  // Counting back from the end finds the data key without spelling out the fields between: 262,144
  // data bytes, then 10 bytes of key and head in front of them.
  const size_t head_at = written.size() - 262144 - tail_head.size();
  EXPECT_EQ(hex(Bytes(written.begin() + head_at, written.end() - 262144)), hex(tail_head));
}

// Whole encodings, byte for byte.
TEST(MsgWriter, EncodingsOfEachShape) {
  const std::string board = "board_columns_v1";
  Bytes ad;
  // Taken from the advertisement's own writer, so the Hello case checks where the advertisement is
  // placed, not how its inside is encoded.
  lan::write_lan_ad(sample_ad(), ad);
  const Bytes hello_name = map(1) + text("Hello");
  struct Case {
    const char* name;
    Msg msg;
    Bytes expected;
  };
  // The integers sit on the borders of the head sizes. 23 still fits in the head byte (17), while
  // 24 needs a byte after it (18 18). A negative v is stored as -1 - v under major type 1: -1
  // gives 0 and so 20, and the smallest int64 gives 2^63 - 1, the eight bytes 7F FF and so on. The
  // watermark case needs bytes compared as unsigned: 'z' is 7A and the accented letter starts with
  // C3, so it comes last.
  const Case cases[] = {
      {"from_seq 23 takes one byte", want("o", 23),
       map(1) + text("Want") + map(2) + text("origin") + text("o") + text("from_seq") + raw({0x17})},
      {"from_seq 24 takes two bytes", want("o", 24),
       map(1) + text("Want") + map(2) + text("origin") + text("o") + text("from_seq") +
           raw({0x18, 0x18})},
      {"from_seq -1 is 0x20", want("o", -1),
       map(1) + text("Want") + map(2) + text("origin") + text("o") + text("from_seq") + raw({0x20})},
      {"from_seq at its minimum is major type 1 with eight bytes",
       want("o", std::numeric_limits<int64_t>::min()),
       map(1) + text("Want") + map(2) + text("origin") + text("o") + text("from_seq") +
           raw({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"Hello without lan and caps has watermarks alone, empty as A0", hello({}),
       hello_name + raw({0xA1}) + text("watermarks") + raw({0xA0})},
      {"Hello with only caps leaves lan out", hello({}, std::nullopt, std::vector{board}),
       hello_name + raw({0xA2}) + text("watermarks") + raw({0xA0}) + text("caps") + array(1) +
           text(board)},
      {"Hello with both writes watermarks, lan, caps", hello({{"d", 5}}, sample_ad(), std::vector{board}),
       hello_name + raw({0xA3}) + text("watermarks") + map(1) + text("d") + uint(5) + text("lan") +
           ad + text("caps") + array(1) + text(board)},
      {"watermarks in ascending byte order, not by character class",
       hello({{"b", 2}, {"\xC3\xA9", 4}, {"z", -3}, {"a", 1}}),
       hello_name + raw({0xA1}) + text("watermarks") + map(4) + text("a") + uint(1) + text("b") +
           uint(2) + text("z") + integer(-3) + text("\xC3\xA9") + uint(4)},
      {"Ops with no ops is the array head 80", Msg{Msg::Ops{"o", {}}},
       map(1) + text("Ops") + map(2) + text("origin") + text("o") + text("ops") + raw({0x80})},
      {"BlobWant body of one entry", Msg{Msg::BlobWant{"i"}},
       map(1) + text("BlobWant") + raw({0xA1}) + text("image_id") + text("i")},
      {"BlobHave body of one entry", Msg{Msg::BlobHave{"i"}},
       map(1) + text("BlobHave") + raw({0xA1}) + text("image_id") + text("i")},
      {"BlobPull body of two entries", Msg{Msg::BlobPull{"i", "t"}},
       map(1) + text("BlobPull") + raw({0xA2}) + text("image_id") + text("i") + text("transfer") +
           text("t")},
      {"BlobDeny body of two entries", Msg{Msg::BlobDeny{"i", "t"}},
       map(1) + text("BlobDeny") + raw({0xA2}) + text("image_id") + text("i") + text("transfer") +
           text("t")},
      {"BlobChunk last true, idx at its maximum", Msg{Msg::BlobChunk{"i", "t", 4294967295u, true, {9}}},
       map(1) + text("BlobChunk") + raw({0xA5}) + text("image_id") + text("i") + text("transfer") +
           text("t") + text("idx") + raw({0x1A, 0xFF, 0xFF, 0xFF, 0xFF}) + text("last") + kTrue +
           text("data") + raw({0x41, 0x09})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex so that a failure shows readable bytes, and with EXPECT so that one wrong
    // row does not hide the ones after it.
    EXPECT_EQ(hex(encode(c.msg)), hex(c.expected));
  }
}

TEST(MsgWriter, OpsRecordsFollowTheListHead) {
  const Bytes written = encode(Msg{Msg::Ops{"o", {sample_op(), sample_op()}}});
  // Only the start is compared: the list head must say two, and the first record must follow at
  // once as a map of seven entries that begins with op_id. The records carry no wrapper of their
  // own.
  const Bytes list_start = map(1) + text("Ops") + map(2) + text("origin") + text("o") + text("ops") +
                           array(2) + raw({0xA7, 0x65, 'o', 'p', '_', 'i', 'd'});
  EXPECT_EQ(hex(Bytes(written.begin(), written.begin() + list_start.size())), hex(list_start));
}

TEST(MsgWriter, AppendsToWhatTheBufferHolds) {
  // The two bytes stand for earlier output. They must survive, and what follows must equal an
  // encoding into an empty buffer, so the result may not depend on what comes before it.
  Bytes out = {0x01, 0x02};
  write_msg(want("o", 1), out);
  EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 2)), "01 02");
  EXPECT_EQ(hex(Bytes(out.begin() + 2, out.end())), hex(encode(want("o", 1))));
}

// ---------------------------------------------------------------------------
// What the reader takes and refuses

Bytes want_body(const Bytes& origin_value, const Bytes& seq_value) {
  // Both values arrive already encoded, which lets a case put a wrong type or an odd head where
  // the origin or the number belongs.
  return map(2) + text("origin") + origin_value + text("from_seq") + seq_value;
}

Bytes want_msg(const Bytes& seq_value) { return map(1) + text("Want") + want_body(text("o"), seq_value); }

Bytes without_last_byte(Bytes bytes) {
  // The input must not be empty, since pop_back on an empty vector is undefined.
  bytes.pop_back();
  return bytes;
}

Bytes hello_msg(const Bytes& body) { return map(1) + text("Hello") + body; }

// Leaves only idx, last and data open; the two ids are fixed to "i" and "t", the same ones
// small_chunk() uses, so its messages can serve as the expected result.
Bytes chunk_msg(const Bytes& idx, const Bytes& last, const Bytes& data) {
  return map(1) + text("BlobChunk") + map(5) + text("image_id") + text("i") + text("transfer") +
         text("t") + text("idx") + idx + text("last") + last + text("data") + data;
}

Msg small_chunk(uint32_t idx, bool last, Bytes data) {
  return Msg{Msg::BlobChunk{"i", "t", idx, last, std::move(data)}};
}

// The input is raw bytes and not a Msg because many rows hold forms that write_msg does not
// produce.
struct ReadCase {
  std::string name;
  Bytes input;
  std::optional<Msg> expected;  // nullopt: the message must not decode
};

std::vector<ReadCase> read_cases() {
  // Holds 2^63 - 1, the largest signed 64-bit value, which from_seq must still accept.
  const Bytes u64_max = raw({0x1B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // One more than that: it fits an unsigned 64-bit integer but not the signed from_seq.
  const Bytes two_to_63 = raw({0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0});
  // Major type 1 holding 2^63 means -1 - 2^63, one below the smallest int64.
  const Bytes below_i64_min = raw({0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0});
  // One byte over the longest key that is accepted. The 4,096-byte key beside it is the last that
  // passes, so the two rows pin the limit from both sides.
  const Bytes long_key(4097, 'k');
  const std::string key_4096(4096, 'k');
  // Shared result of the rows that spell the same message in different ways.
  const Msg want_o = want("o", 42);
  // Each refused row is meant to differ from a valid message in one respect, so keep new rows that
  // narrow. Some bytes need working out: F9 51 40 is the half float 42.0, refused although it is
  // whole; tag 2 over 00 2A is 42; tag 3 over 00 is -1 - 0 = -1. The byte 1C is not a valid CBOR
  // head, so rows that carry it after the end prove that the reader stops there. A map body may
  // leave out lan and caps, but an array body goes by position and must give nulls for them.
  std::vector<ReadCase> cases = {
      // The outer item and the variant name.
      {"Want as the writer writes it", want_msg(uint(42)), want_o},
      {"the bare variant name followed by its body", text("Want") + want_body(text("o"), uint(42)), want_o},
      {"tags in front of the message, the name, the body and each value",
       tag(55799) + map(1) + tag(7) + text("Want") + tag(8) + map(2) + text("origin") + tag(9) +
           text("o") + text("from_seq") + tag(10) + uint(42),
       want_o},
      {"variant name and keys as byte strings",
       map(1) + byte_string({'W', 'a', 'n', 't'}) + map(2) + byte_string({'o', 'r', 'i', 'g', 'i', 'n'}) +
           text("o") + byte_string({'f', 'r', 'o', 'm', '_', 's', 'e', 'q'}) + uint(42),
       want_o},
      {"variant name in lower case", map(1) + text("want") + want_body(text("o"), uint(42)), std::nullopt},
      {"variant name ops in lower case", map(1) + text("ops") + map(2) + text("origin") + text("o") +
                                             text("ops") + array(0),
       std::nullopt},
      {"name of a snapshot message", map(1) + text("Req") + map(0), std::nullopt},
      {"variant name given as an integer", map(1) + uint(2) + want_body(text("o"), uint(42)), std::nullopt},
      {"variant name as an indefinite text",
       map(1) + kIndefiniteText + text("Want") + kBreak + want_body(text("o"), uint(42)), std::nullopt},
      {"outer map of two entries", map(2) + text("Want") + want_body(text("o"), uint(42)) + text("x") + uint(1),
       std::nullopt},
      {"outer map of indefinite length",
       kIndefiniteMap + text("Want") + want_body(text("o"), uint(42)) + kBreak, std::nullopt},
      {"outer array", array(2) + text("Want") + want_body(text("o"), uint(42)), std::nullopt},
      {"empty input", {}, std::nullopt},
      {"input cut inside the body", without_last_byte(want_msg(uint(42))), std::nullopt},
      {"bytes after a complete message are not read", want_msg(uint(42)) + raw({0xFF, 0x1C, 0x00}), want_o},

      // Body keys.
      {"keys in another order than the writer's",
       map(1) + text("Want") + map(2) + text("from_seq") + uint(42) + text("origin") + text("o"), want_o},
      {"unknown key with a nested map is skipped",
       map(1) + text("Want") + map(3) + text("origin") + text("o") + text("nonce") + map(1) + text("k") +
           map(1) + text("x") + array(2) + uint(1) + kNull + text("from_seq") + uint(42),
       want_o},
      {"unknown key of 4,096 bytes is skipped",
       map(1) + text("Want") + map(3) + text(key_4096) + uint(0) + text("origin") + text("o") +
           text("from_seq") + uint(42),
       want_o},
      {"key of 4,097 bytes", map(1) + text("Want") + map(3) + byte_string(long_key) + uint(0) +
                                 text("origin") + text("o") + text("from_seq") + uint(42),
       std::nullopt},
      {"origin named twice", map(1) + text("Want") + map(3) + text("origin") + text("o") + text("origin") +
                                 text("o") + text("from_seq") + uint(42),
       std::nullopt},
      {"integer key", map(1) + text("Want") + map(3) + uint(1) + uint(2) + text("origin") + text("o") +
                          text("from_seq") + uint(42),
       std::nullopt},
      {"from_seq missing", map(1) + text("Want") + map(1) + text("origin") + text("o"), std::nullopt},
      {"body of indefinite length",
       map(1) + text("Want") + kIndefiniteMap + text("origin") + text("o") + text("from_seq") + uint(42) +
           kBreak,
       want_o},
      {"body that is a text", map(1) + text("Want") + text("o"), std::nullopt},

      // Array bodies.
      {"Want body as an array", map(1) + text("Want") + array(2) + text("o") + uint(42), want_o},
      {"array body: elements after the last field are not read",
       map(1) + text("Want") + array(3) + text("o") + uint(42) + raw({0x1C}), want_o},
      {"array body that ends early", map(1) + text("Want") + array(1) + text("o"), std::nullopt},
      {"indefinite array body that ends early", map(1) + text("Want") + kIndefiniteArray + text("o") + kBreak,
       std::nullopt},
      {"BlobChunk body as an array of five",
       map(1) + text("BlobChunk") + array(5) + text("i") + text("t") + uint(3) + kTrue + byte_string({1}),
       small_chunk(3, true, {1})},
      {"BlobChunk body as an array of four",
       map(1) + text("BlobChunk") + array(4) + text("i") + text("t") + uint(3) + kTrue, std::nullopt},
      {"Hello array body with null lan and caps", hello_msg(array(3) + map(0) + kNull + kNull), hello({})},
      {"Hello array body of watermarks alone", hello_msg(array(1) + map(0)), std::nullopt},

      // Integers.
      {"from_seq with a head wider than needed", want_msg(raw({0x1B, 0, 0, 0, 0, 0, 0, 0, 42})), want_o},
      {"from_seq as big number tag 2", want_msg(tag(2) + byte_string({0, 42})), want_o},
      {"from_seq as big number tag 3", want_msg(tag(3) + byte_string({0})), want("o", -1)},
      {"from_seq at the largest signed 64-bit value", want_msg(u64_max),
       want("o", std::numeric_limits<int64_t>::max())},
      {"from_seq one above the largest", want_msg(two_to_63), std::nullopt},
      {"from_seq one below the smallest", want_msg(below_i64_min), std::nullopt},
      {"from_seq 0 decodes", want_msg(uint(0)), want("o", 0)},
      {"from_seq negative decodes", want_msg(integer(-5)), want("o", -5)},
      {"from_seq as a whole float", want_msg(raw({0xF9, 0x51, 0x40})), std::nullopt},
      {"from_seq as a text", want_msg(text("42")), std::nullopt},
      {"origin as a byte string", map(1) + text("Want") + want_body(byte_string({'o'}), uint(42)), std::nullopt},
      {"origin as an indefinite text of two chunks",
       map(1) + text("Want") + want_body(kIndefiniteText + text("o") + text("p") + kBreak, uint(42)),
       want("op", 42)},
      {"origin that is not UTF-8", map(1) + text("Want") + want_body(raw({0x61, 0xC3}), uint(42)),
       std::nullopt},

      // Hello.
      {"Hello with lan and caps null", hello_msg(map(3) + text("watermarks") + map(0) + text("lan") + kNull +
                                                 text("caps") + kNull),
       hello({})},
      {"Hello with lan and caps undefined", hello_msg(map(3) + text("watermarks") + map(0) + text("lan") +
                                                      kUndefined + text("caps") + kUndefined),
       hello({})},
      {"Hello with lan and caps left out", hello_msg(map(1) + text("watermarks") + map(0)), hello({})},
      {"Hello without watermarks", hello_msg(map(1) + text("caps") + array(0)), std::nullopt},
      {"Hello naming one origin twice", hello_msg(map(1) + text("watermarks") + map(2) + text("a") + uint(1) +
                                                  text("a") + uint(2)),
       std::nullopt},
      {"Hello watermarks as indefinite map with an indefinite key",
       hello_msg(map(1) + text("watermarks") + kIndefiniteMap + kIndefiniteText + text("a") + text("b") +
                 kBreak + integer(-7) + text("c") + uint(0) + kBreak),
       hello({{"ab", -7}, {"c", 0}})},
      {"Hello watermark key as an integer", hello_msg(map(1) + text("watermarks") + map(1) + uint(1) + uint(1)),
       std::nullopt},
      {"Hello watermark value as a float",
       hello_msg(map(1) + text("watermarks") + map(1) + text("a") + raw({0xF9, 0x3C, 0x00})), std::nullopt},
      {"Hello caps as an indefinite array", hello_msg(map(2) + text("watermarks") + map(0) + text("caps") +
                                                      kIndefiniteArray + text("x") + text("y") + kBreak),
       hello({}, std::nullopt, std::vector<std::string>{"x", "y"})},
      {"Hello caps as a text", hello_msg(map(2) + text("watermarks") + map(0) + text("caps") + text("x")),
       std::nullopt},
      {"Hello caps holding an integer",
       hello_msg(map(2) + text("watermarks") + map(0) + text("caps") + array(1) + uint(1)), std::nullopt},
      {"Hello lan that is not an advertisement",
       hello_msg(map(2) + text("watermarks") + map(0) + text("lan") + uint(1)), std::nullopt},

      // BlobChunk fields.
      {"data as an indefinite byte string of three chunks",
       chunk_msg(uint(0), kFalse, kIndefiniteBytes + byte_string({1, 2}) + byte_string({}) +
                                      byte_string({3}) + kBreak),
       small_chunk(0, false, {1, 2, 3})},
      {"data as an array of integers", chunk_msg(uint(0), kFalse, array(3) + uint(0) + uint(255) + uint(7)),
       small_chunk(0, false, {0, 255, 7})},
      {"data as an indefinite array of integers",
       chunk_msg(uint(0), kFalse, kIndefiniteArray + uint(9) + kBreak), small_chunk(0, false, {9})},
      {"data array holding 256", chunk_msg(uint(0), kFalse, array(1) + uint(256)), std::nullopt},
      {"data array holding -1", chunk_msg(uint(0), kFalse, array(1) + integer(-1)), std::nullopt},
      {"data as a text", chunk_msg(uint(0), kFalse, text("ab")), std::nullopt},
      {"idx at 4,294,967,295", chunk_msg(uint(4294967295u), kFalse, byte_string({})),
       small_chunk(4294967295u, false, {})},
      {"idx at 4,294,967,296", chunk_msg(uint(4294967296u), kFalse, byte_string({})), std::nullopt},
      {"idx negative", chunk_msg(integer(-1), kFalse, byte_string({})), std::nullopt},
      {"last as the integer 1", chunk_msg(uint(0), uint(1), byte_string({})), std::nullopt},
      {"last as null", chunk_msg(uint(0), kNull, byte_string({})), std::nullopt},

      // Ops.
      {"Ops whose list is an empty byte string",
       map(1) + text("Ops") + map(2) + text("origin") + text("o") + text("ops") + byte_string({}),
       Msg{Msg::Ops{"o", {}}}},
      {"Ops whose list is a map", map(1) + text("Ops") + map(2) + text("origin") + text("o") + text("ops") +
                                      map(0),
       std::nullopt},

      // Nesting.
      {"256 levels through a payload", encode(nested_ops(251)), nested_ops(251)},
      {"257 levels through a payload", encode(nested_ops(252)), std::nullopt},
      {"256 levels with a bare variant name", bare_form(nested_ops(251)), nested_ops(251)},
      {"257 levels with a bare variant name", bare_form(nested_ops(252)), std::nullopt},
      {"257 levels inside a skipped value",
       map(1) + text("BlobWant") + map(2) + text("image_id") + text("i") + text("x") +
           [] {
             Bytes nested;
             // Each step opens one more array with a single element. The outer map and the body
             // are levels 1 and 2, so 255 arrays reach 257. The key "x" is unknown, which shows
             // that the limit also holds for values that are only skipped.
             for (int i = 0; i < 255; ++i) nested = nested + array(1);
             // The integer fills the innermost array and adds no level of its own.
             return nested + uint(0);
           }(),
       std::nullopt},
      {"256 levels inside a skipped value",
       map(1) + text("BlobWant") + map(2) + text("image_id") + text("i") + text("x") +
           [] {
             Bytes nested;
             // 254 arrays under the two maps make exactly 256 levels, so the value is skipped and
             // the message decodes.
             for (int i = 0; i < 254; ++i) nested = nested + array(1);
             return nested + uint(0);
           }(),
       Msg{Msg::BlobWant{"i"}}},
  };
  return cases;
}

TEST(MsgReader, AcceptsAndRefusesByTheTable) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    const auto read = read_msg(c.input);
    if (!c.expected) {
      // At most 64 bytes are printed, as some inputs run to thousands; min keeps the end iterator
      // inside shorter ones.
      EXPECT_FALSE(read.ok()) << "decoded bytes that must be refused: "
                              << hex(Bytes(c.input.begin(), c.input.begin() + std::min<size_t>(c.input.size(), 64)));
      continue;
    }
    // Must stop the test on failure, because the next line dereferences the result and a refused
    // read holds no message.
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_TRUE(*read == *c.expected) << "decoded to another message";
  }
}

TEST(MsgReader, HelloWithAnAdvertisementReadsItBack) {
  // Fills all three parts of Hello at once, so the reader must find its place again after the
  // nested advertisement to reach caps.
  const Msg msg = hello({{kOrigin, 12}}, sample_ad(), std::vector<std::string>{"board_columns_v1"});
  const auto read = read_msg(encode(msg));
  ASSERT_TRUE(read.ok()) << read.reason();
  EXPECT_TRUE(*read == msg);
}

TEST(MsgReader, FullChunkReadsBackByteIdentical) {
  Bytes data(262144);
  // Neighbouring 512-byte blocks differ, because i * 131 repeats every 256 bytes while i >> 9 adds
  // one per block: byte 0 is 0 and byte 512 is 1. Data that is shifted, or missing a block, would
  // therefore not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const Msg msg = chunk(5, true, data);
  const auto read = read_msg(encode(msg));
  ASSERT_TRUE(read.ok()) << read.reason();
  // The data is compared on its own first, so a failure tells damaged bytes apart from a wrong
  // field elsewhere.
  EXPECT_TRUE(std::get<Msg::BlobChunk>(read->body).data == data);
  EXPECT_TRUE(*read == msg);
}

// ---------------------------------------------------------------------------
// Round trips of random messages

struct RandomMsgs {
  // Every draw comes from this generator, so the seed and the order of the calls fix the messages.
  // Adding or moving a draw changes everything that follows it. The standard leaves the
  // distribution's algorithm open, so another library may give other messages for the same seed.
  std::mt19937_64 rng;

  // Gives 0 to n - 1, as the distribution includes both ends. n must be at least 1; with 0 the
  // upper bound would wrap to the largest uint64.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  bool coin() { return below(2) == 1; }

  // A quarter of the values lie from -5 to 24, across the sign change and the step from one byte
  // to two; a quarter are the two extremes; the rest are any 64 bits.
  int64_t any_int64() {
    switch (below(4)) {
      case 0: return static_cast<int64_t>(below(30)) - 5;
      case 1: return coin() ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      default: return static_cast<int64_t>(rng());
    }
  }

  std::string any_text() {
    // The pieces are one to four bytes long in UTF-8 and are only added whole, so the text stays
    // valid, which the reader demands.
    static const char* const kPieces[] = {"A", "z", "0", "-", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", " "};
    std::string out;
    // n counts pieces, not bytes. One text in four may have up to 299, enough to pass 255 bytes,
    // where the length needs two bytes; 0 gives an empty text.
    const size_t n = below(4) == 0 ? below(300) : below(30);
    for (size_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  Bytes any_bytes(size_t max) {
    // The + 1 lets max itself be drawn; a draw of 0 gives an empty value.
    Bytes out(below(max + 1));
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  }

  json any_json(int depth) {
    // Below depth 3 only the five scalar kinds remain, which ends the recursion. Payload values
    // start at depth 1, so at most three containers nest and the message stays far under the
    // nesting limit.
    switch (below(depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return any_int64();
      // The result is a finite number; a NaN would not equal itself and would fail the comparison
      // after reading.
      case 3: return static_cast<double>(any_int64()) / 7.0 + 0.5;
      case 4: return any_text();
      case 5: {
        json a = json::array();
        for (size_t i = below(4); i > 0; --i) a.push_back(any_json(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // Two equal keys overwrite each other, so the object may end up with fewer entries than
        // drawn but holds no duplicate. The same goes for payload keys and watermarks.
        for (size_t i = below(4); i > 0; --i) o[any_text()] = any_json(depth + 1);
        return o;
      }
    }
  }

  replay::RemoteOp any_op() {
    json payload = json::object();
    for (size_t i = below(5); i > 0; --i) payload[any_text()] = any_json(1);
    // Braces evaluate their values from left to right, which keeps the order of the draws fixed;
    // arguments in parentheses would not promise that.
    return replay::RemoteOp{any_text(), any_text(), any_text(), any_text(), any_text(), payload, any_int64()};
  }

  std::optional<lan::LanAd> any_lan() {
    if (coin()) return std::nullopt;
    lan::LanAd ad{any_bytes(40), rng(), std::nullopt};
    if (coin()) {
      ad.listen = lan::LanListen{static_cast<uint16_t>(rng()), {}};
      // The addresses are arbitrary text, so the round trip also expects the codec to carry them
      // without judging their form.
      for (size_t i = below(4); i > 0; --i) ad.listen->addrs.push_back(any_text());
    }
    return ad;
  }

  Msg of_variant(size_t variant) {
    // The numbers must follow the order of the alternatives in Msg::Body. One added there without
    // a case here would fall to the default and come out as a BlobChunk, which the index check in
    // the round trip test catches.
    switch (variant) {
      case 0: {
        Msg::Ops ops{any_text(), {}};
        for (size_t i = below(4); i > 0; --i) ops.ops.push_back(any_op());
        return Msg{ops};
      }
      case 1: {
        Msg::Hello hello;
        for (size_t i = below(6); i > 0; --i) hello.watermarks[any_text()] = any_int64();
        hello.lan = any_lan();
        if (coin()) {
          // Makes the list present even if no entry follows, so the empty list is tried as well as
          // the absent one.
          hello.caps.emplace();
          for (size_t i = below(4); i > 0; --i) hello.caps->push_back(any_text());
        }
        return Msg{hello};
      }
      case 2: return Msg{Msg::Want{any_text(), any_int64()}};
      case 3: return Msg{Msg::BlobWant{any_text()}};
      case 4: return Msg{Msg::BlobHave{any_text()}};
      case 5: return Msg{Msg::BlobPull{any_text(), any_text()}};
      case 6: return Msg{Msg::BlobDeny{any_text(), any_text()}};
      default:
        // One chunk in eight may hold up to 70,000 bytes, past 65,535, where the data length needs
        // four bytes; the others stay at 64 or less. The cast keeps the low 32 bits, so idx covers
        // its full range.
        return Msg{Msg::BlobChunk{any_text(), any_text(), static_cast<uint32_t>(rng()), coin(),
                                  any_bytes(below(8) == 0 ? 70000 : 64)}};
    }
  }
};

TEST(MsgRoundTrip, RandomMessagesOfEveryVariantReadBackAndWriteTheSameBytes) {
  for (uint64_t seed = 1; seed <= 250; ++seed) {
    // One generator serves all variants of a seed, so a failure at a later variant can only be
    // repeated by drawing the earlier ones first.
    RandomMsgs random{std::mt19937_64(seed)};
    for (size_t variant = 0; variant < std::variant_size_v<Msg::Body>; ++variant) {
      const Msg msg = random.of_variant(variant);
      SCOPED_TRACE(fmt::format("seed {}, variant {}", seed, variant_name(msg)));
      ASSERT_EQ(msg.body.index(), variant);
      const Bytes written = encode(msg);
      const auto read = read_msg(written);
      ASSERT_TRUE(read.ok()) << read.reason();
      ASSERT_TRUE(*read == msg);
      // Writing the decoded message again must give the same bytes, which also catches a
      // difference that the equality of messages might overlook.
      ASSERT_EQ(encode(*read), written);
    }
  }
}

}  // namespace
}  // namespace quorvel::sync::engine
