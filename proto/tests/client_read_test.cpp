// The client-message reader of the relay side: every kind read back from
// encode(), the other shapes it takes, the frames it refuses, and random
// messages written and read back. Frames are written in diagnostic
// notation. The property tests print their seed on failure; set
// QUORVEL_PROPERTY_SEED to replay one.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostic_notation.h"
#include "random_wire_values.h"
#include "sync_proto/decode.h"
#include "sync_proto/decode_client.h"
#include "test_bytes.h"

namespace quorvel::sync_proto {
namespace {

using testing::from_diagnostic;
// Not M: the server messages' files, compiled in one unity batch with this one, use M.
using CM = ClientMsg;

// The order has to follow the alternatives of ClientMsg::Kind, because client_name_of() uses the
// variant's index as the position in this array. The assertion below compares only the counts, so
// two swapped names would still compile and only show up when a test runs.
constexpr std::array<std::string_view, 12> kKindNames = {
    "RegisterFirst", "Auth",     "Send",     "RegisterDevice", "SeatLease", "DeviceAdmin",
    "RosterReq",     "PairOpen", "PairJoin", "PairMsg",        "PairClose", "Ping",
};
static_assert(kKindNames.size() == std::variant_size_v<ClientMsg::Kind>);

// The result doubles as a wire name: positional() puts it into frames, so the array has to match
// the reader's spelling and letter case exactly.
std::string_view client_name_of(const ClientMsg& message) {
  return kKindNames[message.kind.index()];
}

// Drops the DecodeError, so a test using this helper learns that a frame was refused but not why.
// `result` is a local that ends here, which is why the message can be moved out of it.
std::optional<ClientMsg> decoded_client(const std::vector<uint8_t>& frame) {
  ClientDecodeResult result = decode_client(frame);
  if (auto* msg = std::get_if<ClientMsg>(&result)) return std::move(*msg);
  return std::nullopt;
}

std::string repeated_unit(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The three ids have the same length and differ only in their last two characters, so an id read
// into the wrong field is caught by the comparison of values alone.
const std::string kReadAccount = "01HZX3K8Q9V5M2N7R4T6W8Y0AB";
const std::string kReadDevice = "01HZX3K8Q9V5M2N7R4T6W8Y0CD";
const std::string kReadOther = "01HZX3K8Q9V5M2N7R4T6W8Y0EF";
// Key and signature differ in length and fill, so a mix-up of the two fields can't pass the
// comparison. The reader does not hold them to 32 and 64 bytes: the positional cases below read
// with one byte each.
const std::vector<uint8_t> kReadKey(32, 0x5A);
const std::vector<uint8_t> kReadSig(64, 0xC3);

// ---- Every kind, as encode() writes it.

std::vector<ClientMsg> every_kind() {
  // Each kind needs at least one entry, which the `seen` check in the first test enforces.
  // RegisterFirst and Auth come with and without caps, because a map may leave an empty list out.
  // Two numbers sit at size borders: UINT64_MAX is the largest 64-bit value, and 4294967296 is
  // 2^32, the first that no longer fits in 32 bits. The list also feeds the wrong-direction and
  // the cut-frame tests, so a new entry runs through those as well.
  return {
      ClientMsg{CM::RegisterFirst{kReadAccount, kReadDevice, kReadKey, kReadSig, {}}},
      ClientMsg{CM::RegisterFirst{kReadAccount, kReadDevice, kReadKey, kReadSig, {"device_roster_v1", "x"}}},
      ClientMsg{CM::Auth{kReadAccount, kReadDevice, kReadSig, {}}},
      ClientMsg{CM::Auth{kReadAccount, kReadDevice, kReadSig, {"device_roster_v1"}}},
      ClientMsg{CM::Send{1, "*", Lane::Mail, {1, 2, 3}}},
      ClientMsg{CM::Send{UINT64_MAX, kReadOther, Lane::Direct, {}}},
      ClientMsg{CM::RegisterDevice{kReadAccount, kReadOther, kReadKey, kReadSig}},
      ClientMsg{CM::SeatLease{kReadAccount, kReadOther, kReadKey, kReadSig}},
      ClientMsg{CM::DeviceAdmin{kReadAccount, kReadOther, DeviceAction::Remove, kReadSig}},
      ClientMsg{CM::DeviceAdmin{kReadAccount, kReadOther, DeviceAction::GrantAdmin, kReadSig}},
      ClientMsg{CM::DeviceAdmin{kReadAccount, kReadOther, DeviceAction::RevokeAdmin, kReadSig}},
      ClientMsg{CM::RosterReq{7}},
      ClientMsg{CM::PairOpen{}},
      ClientMsg{CM::PairJoin{123456789}},
      ClientMsg{CM::PairMsg{42, {0xAA}}},
      ClientMsg{CM::PairClose{4294967296}},
      ClientMsg{CM::Ping{}},
      // Empty texts and byte strings are values like any other.
      ClientMsg{CM::RegisterDevice{"", "", {}, {}}},
  };
}

// Marks the variant index of each message it meets, so a kind that has a name but no entry in
// every_kind() fails here by name.
TEST(ClientReadTest, EveryKindWrittenByEncodeReadsBack) {
  std::vector<bool> seen(kKindNames.size());
  for (const ClientMsg& message : every_kind()) {
    SCOPED_TRACE(std::string(client_name_of(message)));
    seen[message.kind.index()] = true;
    const auto read = decoded_client(encode(message));
    // Has to stop the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(client_name_of(*read), client_name_of(message));
    EXPECT_TRUE(*read == message);
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kKindNames[i] << " has no case";
}

// The same messages are no server messages, and the server's kinds are no
// client messages: the two readers share their rules, not their names.
TEST(ClientReadTest, TheTwoDirectionsDoNotReadEachOther) {
  // This loop runs client frames through decode(), the server messages' reader; the loop after it
  // runs server frames through decode_client(). A kind named in both directions is skipped because
  // its name alone can't decide a refusal.
  for (const ClientMsg& message : every_kind()) {
    if (client_name_of(message) == "SeatLease" || client_name_of(message) == "PairMsg") continue;  // named in both
    SCOPED_TRACE(std::string(client_name_of(message)));
    EXPECT_TRUE(std::holds_alternative<DecodeError>(decode(encode(message))));
  }
  // Bare names, a map of fields and fields by position, so that a foreign name is tried in each of
  // these shapes.
  for (const char* frame : {R"("Pong")", R"("Authed")", R"({"Ack": {"n": 1}})", R"({"PairSlot": [3]})"}) {
    SCOPED_TRACE(frame);
    EXPECT_FALSE(decoded_client(from_diagnostic(frame)));
  }
}

// ---- Every kind with fields by position: the elements in declaration order.

struct PositionalCase {
  // What the frame must read as when all elements are present; its kind also supplies the name in
  // the frame.
  ClientMsg message;
  // One entry per field, already in diagnostic notation, so a text carries its own quotes.
  std::vector<std::string> elements;
};

// PairOpen and Ping have no entry because they have no fields. The test also drops the last
// element, and for an empty list `elements.size() - 1` would wrap around to a huge count.
std::vector<PositionalCase> positional_cases() {
  return {
      {ClientMsg{CM::RegisterFirst{"A", "D", {1}, {2}, {"c"}}}, {R"("A")", R"("D")", "h'01'", "h'02'", R"(["c"])"}},
      {ClientMsg{CM::Auth{"A", "D", {2}, {}}}, {R"("A")", R"("D")", "h'02'", "[]"}},
      {ClientMsg{CM::Send{300, "*", Lane::Direct, {9}}}, {"300", R"("*")", R"("Direct")", "h'09'"}},
      {ClientMsg{CM::RegisterDevice{"A", "N", {1}, {2}}}, {R"("A")", R"("N")", "h'01'", "h'02'"}},
      {ClientMsg{CM::SeatLease{"A", "N", {1}, {2}}}, {R"("A")", R"("N")", "h'01'", "h'02'"}},
      {ClientMsg{CM::DeviceAdmin{"A", "T", DeviceAction::GrantAdmin, {2}}},
       {R"("A")", R"("T")", R"("GrantAdmin")", "h'02'"}},
      {ClientMsg{CM::RosterReq{7}}, {"7"}},
      {ClientMsg{CM::PairJoin{5}}, {"5"}},
      {ClientMsg{CM::PairMsg{42, {0xAA}}}, {"42", "h'aa'"}},
      {ClientMsg{CM::PairClose{6}}, {"6"}},
  };
}

// Writes the first `count` elements; `count` must not exceed their number. For PairMsg with the
// elements 42 and h'aa', a count of 2 gives {"PairMsg": [42, h'aa']} and a count of 1 gives
// {"PairMsg": [42]}.
std::string positional(const ClientMsg& message, const std::vector<std::string>& elements, size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += (i ? ", " : "") + elements[i];
  return "{\"" + std::string(client_name_of(message)) + "\": [" + body + "]}";
}

TEST(ClientReadTest, EveryKindReadsByPositionAndNeedsEveryElement) {
  // Each case is read twice, whole and without its last element: RosterReq is sent as [7], which
  // reads, and then as [], which is refused.
  for (const PositionalCase& c : positional_cases()) {
    SCOPED_TRACE(std::string(client_name_of(c.message)));
    const auto full = decoded_client(from_diagnostic(positional(c.message, c.elements, c.elements.size())));
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(*full == c.message);
    // `caps` too: only the map form may leave it out.
    EXPECT_FALSE(decoded_client(from_diagnostic(positional(c.message, c.elements, c.elements.size() - 1))));
  }
}

// ---- Frames read or refused.

struct ReadCase {
  std::string frame;                  // diagnostic notation
  std::optional<ClientMsg> expected;  // nullopt: refused
};

// The arguments are pasted in as notation, not as values, so a row can put an item of the wrong
// type into one field while the others stay valid. Passing null for `to` gives "to": null.
std::string send_body(std::string_view n, std::string_view to, std::string_view lane, std::string_view blob) {
  return std::string(R"({"Send": {"n": )") + std::string(n) + R"(, "to": )" + std::string(to) +
         R"(, "lane": )" + std::string(lane) + R"(, "blob": )" + std::string(blob) + "}}";
}

// Rows share a few expected messages, so different spellings of one frame are held to the same
// result. A refused row asks only that the reader give up, not for which reason.
std::vector<ReadCase> read_cases() {
  const std::optional<ClientMsg> refused;
  const ClientMsg send1{CM::Send{1, "*", Lane::Mail, {1, 2, 3}}};
  const ClientMsg roster7{CM::RosterReq{7}};
  // Expected both when `caps` is absent and when it is an empty list, so the two can't be told
  // apart after reading.
  const ClientMsg auth_no_caps{CM::Auth{"A", "D", {9}, {}}};
  const ClientMsg auth_caps{CM::Auth{"A", "D", {9}, {"device_roster_v1"}}};
  // The outer map and the map of fields add two levels around these arrays. So 254 nested arrays
  // make 256 levels in total and still read, while 255 make 257 and are refused.
  const std::string deep_254 = repeated_unit("[", 254) + repeated_unit("]", 254);
  const std::string deep_255 = repeated_unit("[", 255) + repeated_unit("]", 255);
  // Unknown keys on either side of the length limit: one of 4096 characters is skipped, one of
  // 4097 makes the reader refuse the frame.
  const std::string long_key = "\"" + std::string(4097, 'k') + "\"";
  const std::string max_key = "\"" + std::string(4096, 'k') + "\"";

  // Some rows turn on one detail. raw(a1) is the head of a map with one pair. In raw(82 07 ff) the
  // array declares two elements, and the reader takes the 7 without looking at the second. Tag 2
  // marks a big number: eight bytes ending in 07 read as 7, while 01 followed by eight zero bytes
  // is 2^64, one more than UINT64_MAX, and is refused. Byte strings pass for text as map keys and
  // as the lane, but not in `to`. An unknown text key is skipped, whereas an integer key refuses
  // the frame.
  return {
      // The frame and the kind's name.
      {R"("Ping")", ClientMsg{CM::Ping{}}},
      {R"(55799(1("PairOpen")))", ClientMsg{CM::PairOpen{}}},
      {R"({"Ping": null})", ClientMsg{CM::Ping{}}},
      {R"(raw(a1) "PairOpen" raw(ff ff))", ClientMsg{CM::PairOpen{}}},
      {R"("ping")", refused},
      {R"("Ping ")", refused},
      {R"(h'50696e67')", refused},
      {R"({"Hello": {}})", refused},
      {"", refused},
      {R"({"RosterReq": {"n": 7}})", roster7},
      {R"({h'526f73746572526571': {"n": 7}})", roster7},
      {R"({55799("RosterReq"): {"n": 7}})", roster7},
      {R"("RosterReq" {"n": 7})", roster7},
      {R"("RosterReq" [7])", roster7},
      {R"("RosterReq")", refused},
      {R"("RosterReq" 55799({"n": 7}))", refused},
      {R"({"RosterReq": 55799({"n": 7})})", refused},
      {R"({"RosterReq": 1([7])})", refused},
      {R"({"RosterReq": null})", refused},
      {R"({"RosterReq": 7})", refused},
      {R"({"RosterReq": {"n": 7}, "Ping": null})", refused},
      {R"({_ "RosterReq": {"n": 7}})", refused},
      {R"(["RosterReq", {"n": 7}])", refused},
      {R"({"RosterReq": {_ "n": 7}})", roster7},
      {R"({"RosterReq": [_ 7]})", roster7},
      {R"({"RosterReq": []})", refused},
      {R"({"RosterReq": [7, "x", 9]})", roster7},
      // Whatever follows the message is not read.
      {R"({"RosterReq": {"n": 7}} raw(ff))", roster7},
      {R"(raw(a1) "RosterReq" raw(82 07 ff))", roster7},

      // Keys: any order, text or bytes, unknown ones skipped when well-formed.
      {R"({"Send": {"blob": h'010203', "lane": "Mail", "to": "*", "n": 1}})", send1},
      {R"({"Send": {h'6e': 1, h'746f': "*", "lane": "Mail", "blob": h'010203'}})", send1},
      {R"({"RosterReq": {"n": 7, "extra": [1, [2, {}]], 9: 1}})", refused},
      {R"({"RosterReq": {"n": 7, "extra": [1, [2, {"k": null}]]}})", roster7},
      {R"({"RosterReq": {"n": 7, "extra": simple(16)}})", refused},
      {R"({"RosterReq": {"n": 7, "extra": h'ff', "more": undefined}})", roster7},
      {R"({"RosterReq": {"n": 7, "n": 8}})", refused},
      {R"({"RosterReq": {"n": 7, h'6e': 8}})", refused},
      {R"({"RosterReq": {1: 7}})", refused},
      {R"({"RosterReq": {null: 7, "n": 7}})", refused},
      {R"({"RosterReq": {(_ "n"): 7}})", refused},
      {"{\"RosterReq\": {\"n\": 7, " + max_key + ": 0}}", roster7},
      {"{\"RosterReq\": {\"n\": 7, " + long_key + ": 0}}", refused},
      {R"({"RosterReq": {}})", refused},
      {R"({"RosterReq": {"n": 7, "extra": )" + deep_254 + "}}", roster7},
      {R"({"RosterReq": {"n": 7, "extra": )" + deep_255 + "}}", refused},

      // Numbers.
      {R"({"RosterReq": {"n": 18446744073709551615}})", ClientMsg{CM::RosterReq{UINT64_MAX}}},
      {R"({"RosterReq": {"n": 2(h'0000000000000007')}})", roster7},
      {R"({"RosterReq": {"n": 2(h'010000000000000000')}})", refused},
      {R"({"RosterReq": {"n": 3(h'00')}})", refused},
      {R"({"RosterReq": {"n": -1}})", refused},
      {R"({"RosterReq": {"n": "7"}})", refused},
      {R"({"RosterReq": {"n": null}})", refused},
      {R"({"RosterReq": {"n": true}})", refused},
      {R"({"RosterReq": [1(7)]})", roster7},
      {R"({"PairClose": {"slot": 1(5)}})", ClientMsg{CM::PairClose{5}}},

      // Texts and bytes.
      {send_body("1", R"((_ "", "*"))", R"("Mail")", "h'010203'"), send1},
      {send_body("1", "h'2a'", R"("Mail")", "h'010203'"), refused},
      {send_body("1", "raw(61 ff)", R"("Mail")", "h'010203'"), refused},
      {send_body("1", "null", R"("Mail")", "h'010203'"), refused},
      {send_body("1", R"("*")", R"("Mail")", "[1, 2, 3]"), send1},
      {send_body("1", R"("*")", R"("Mail")", "(_ h'01', h'0203')"), send1},
      {send_body("1", R"("*")", R"("Mail")", "24(h'010203')"), send1},
      {send_body("1", R"("*")", R"("Mail")", "[1, 2, 256]"), refused},
      {send_body("1", R"("*")", R"("Mail")", "[1, 2, -1]"), refused},
      {send_body("1", R"("*")", R"("Mail")", R"("010203")"), refused},
      {R"({"Send": {"n": 1, "to": "*", "lane": "Mail"}})", refused},
      {R"({"Send": {"n": 1, "to": "*", "blob": h'010203'}})", refused},

      // The lane and the device action, by name only.
      {send_body("1", R"("*")", "h'4d61696c'", "h'010203'"), send1},
      {send_body("1", R"("*")", "55799(\"Mail\")", "h'010203'"), send1},
      {send_body("1", R"("*")", R"("mail")", "h'010203'"), refused},
      {send_body("1", R"("*")", "0", "h'010203'"), refused},
      {send_body("1", R"("*")", R"((_ "Ma", "il"))", "h'010203'"), refused},
      {send_body("1", R"("*")", R"({"Mail": null})", "h'010203'"), refused},
      {send_body("1", R"("*")", "null", "h'010203'"), refused},
      {R"({"DeviceAdmin": ["A", "T", "RevokeAdmin", h'02']})",
       ClientMsg{CM::DeviceAdmin{"A", "T", DeviceAction::RevokeAdmin, {2}}}},
      {R"({"DeviceAdmin": ["A", "T", "Revoke", h'02']})", refused},
      {R"({"DeviceAdmin": ["A", "T", 2, h'02']})", refused},

      // `caps`: left out of a map when empty, otherwise a list of texts.
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09'}})", auth_no_caps},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": []}})", auth_no_caps},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": h''}})", auth_no_caps},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": [_ "device_roster_v1"]}})", auth_caps},
      {R"({"Auth": {"caps": ["device_roster_v1"], "sig": h'09', "device": "D", "account": "A"}})", auth_caps},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": null}})", refused},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": "device_roster_v1"}})", refused},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": h'00'}})", refused},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": ["a", 1]}})", refused},
      {R"({"Auth": {"account": "A", "device": "D", "sig": h'09', "caps": [], "caps": []}})", refused},
      {R"({"Auth": {"account": "A", "device": "D", "caps": []}})", refused},
      {R"({"Auth": ["A", "D", h'09', null]})", refused},
      {R"({"RegisterFirst": {"account": "A", "device": "D", "pubkey": h'01', "sig": h'02'}})",
       ClientMsg{CM::RegisterFirst{"A", "D", {1}, {2}, {}}}},
      {R"({"RegisterFirst": {"account": "A", "device": "D", "sig": h'02'}})", refused},
  };
}

TEST(ClientReadTest, ReadsOrRefusesEachFrame) {
  for (const ReadCase& c : read_cases()) {
    // Some rows hold keys of more than 4000 characters; the first 200 of the frame are enough to
    // find the row.
    SCOPED_TRACE(c.frame.substr(0, 200));
    const auto message = decoded_client(from_diagnostic(c.frame));
    if (!c.expected) {
      // gtest evaluates the streamed part only when the expectation fails, and in that case
      // `message` does hold a value to dereference.
      EXPECT_FALSE(message.has_value()) << "read as " << client_name_of(*message);
      continue;
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(client_name_of(*message), client_name_of(*c.expected));
    EXPECT_TRUE(*message == *c.expected);
  }
}

// Declared sizes far beyond the frame fail when the frame runs out, without
// reserving what they declare.
TEST(ClientReadTest, HugeDeclaredSizesReserveAtMostOneMebibyte) {
  // The heads are raw because the notation would write the true counts. 9a and 9b open arrays with
  // a four-byte and an eight-byte count, 5a and 5b open byte strings with lengths of those sizes.
  // The first three declare 4294967295 elements or bytes, the last 4294967296, and each frame ends
  // after one or two of them.
  const std::vector<std::string> frames = {
      R"(raw(a1) "Auth" raw(a4) "account" "A" "device" "D" "sig" h'09' "caps" raw(9a ffffffff) "a" "b")",
      R"(raw(a1) "Send" raw(a4) "n" 1 "to" "*" "lane" "Mail" "blob" raw(9b 00000000ffffffff) 1 2)",
      R"(raw(a1) "Send" raw(a4) "n" 1 "to" "*" "lane" "Mail" "blob" raw(5a ffffffff 01 02))",
      R"(raw(a1) "PairMsg" raw(a2) "slot" 1 "blob" raw(5b 00000001 00000000 01))",
  };
  for (const std::string& notation : frames) {
    SCOPED_TRACE(notation);
    const auto frame = from_diagnostic(notation);
    // Arming comes after the frame is built, and largest() is read before the expectations run, so
    // neither the parser's allocations nor gtest's fall between the two calls.
    cbor::testing::AllocationProbe::arm();
    const ClientDecodeResult result = decode_client(frame);
    const size_t largest = cbor::testing::AllocationProbe::largest();
    EXPECT_TRUE(std::holds_alternative<DecodeError>(result));
    // The bound is 1048576 bytes. Even at one byte per element, the smallest declared size is
    // about 4096 times that, so reserving it up front would break the bound.
    EXPECT_LE(largest, size_t{1} << 20);
  }
}

TEST(ClientReadTest, EveryCutOfAWrittenFrameIsRefused) {
  for (const ClientMsg& message : every_kind()) {
    SCOPED_TRACE(std::string(client_name_of(message)));
    const auto frame = encode(message);
    // Stops one byte short, since the whole frame is valid, and starts at 0 to cover the empty
    // frame. Each prefix is copied into its own vector, so the reader is handed exactly `size`
    // bytes.
    for (size_t size = 0; size < frame.size(); ++size) {
      SCOPED_TRACE(size);
      EXPECT_FALSE(decoded_client(std::vector<uint8_t>(frame.begin(), frame.begin() + size)));
    }
  }
}

// ---- Random messages.

using testing::WireValues;
using testing::property_seed;

std::vector<std::string> caps(WireValues& r) {
  std::vector<std::string> out;
  // The count is drawn once, in the initializer, and the loop runs down to zero; drawing in the
  // condition would draw again on each pass. An empty list can come from the coin or from the
  // draw, which gives extra weight to the shape that a map may leave out.
  for (size_t i = r.coin() ? 0 : r.below(4); i > 0; --i) out.push_back(r.text());
  return out;
}

DeviceAction action(WireValues& r) {
  static constexpr DeviceAction kActions[] = {DeviceAction::Remove, DeviceAction::GrantAdmin,
                                              DeviceAction::RevokeAdmin};
  // The bound has to equal the length of kActions, so a new action needs both an entry above and a
  // larger number here.
  return kActions[r.below(3)];
}

// Builds one message from the generator's next values. The fields are drawn inside braces, which
// C++ evaluates from left to right, so a seed gives the same message again; as arguments of an
// ordinary call, the order of the draws would be unspecified.
ClientMsg random_client_msg(WireValues& r) {
  // The bound follows the variant, but the cases do not: with twelve kinds the draw is 0 to 11,
  // and 11 reaches the default as Ping. A thirteenth kind would also land in the default until it
  // gets its own case.
  switch (r.below(std::variant_size_v<ClientMsg::Kind>)) {
    case 0: return {CM::RegisterFirst{r.text(), r.text(), r.bytes(70), r.bytes(70), caps(r)}};
    case 1: return {CM::Auth{r.text(), r.text(), r.bytes(70), caps(r)}};
    case 2: return {CM::Send{r.number(), r.text(), r.coin() ? Lane::Direct : Lane::Mail, r.bytes(70)}};
    case 3: return {CM::RegisterDevice{r.text(), r.text(), r.bytes(70), r.bytes(70)}};
    case 4: return {CM::SeatLease{r.text(), r.text(), r.bytes(70), r.bytes(70)}};
    case 5: return {CM::DeviceAdmin{r.text(), r.text(), action(r), r.bytes(70)}};
    case 6: return {CM::RosterReq{r.number()}};
    case 7: return {CM::PairOpen{}};
    case 8: return {CM::PairJoin{r.number()}};
    case 9: return {CM::PairMsg{r.number(), r.bytes(70)}};
    case 10: return {CM::PairClose{r.number()}};
    default: return {CM::Ping{}};
  }
}

TEST(ClientReadPropertyTest, EveryEncodedMessageReadsBack) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  // One generator serves all rounds, so a failing message depends on the draws before it, and a
  // replay has to run the rounds from the start.
  WireValues random(seed);
  for (int round = 0; round < 400; ++round) {
    const ClientMsg message = random_client_msg(random);
    SCOPED_TRACE(std::string(client_name_of(message)));
    const auto read = decoded_client(encode(message));
    // Unlike the table tests, this one stops at the first bad message, which leaves a single
    // failure to replay.
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(*read == message);
  }
}

// Random counterpart of the rows with trailing raw bytes: the reader has to stop at the end of the
// message and neither refuse nor interpret what comes after it.
TEST(ClientReadPropertyTest, BytesAfterTheMessageAreNotRead) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  WireValues random(seed);
  for (int round = 0; round < 200; ++round) {
    const ClientMsg message = random_client_msg(random);
    auto frame = encode(message);
    // Adding 1 to the draw guarantees at least one extra byte; a draw of 0 to 7 appends 1 to 8.
    // The bytes are arbitrary and need not form a valid item.
    for (size_t i = random.below(8) + 1; i > 0; --i) frame.push_back(static_cast<uint8_t>(random.below(256)));
    SCOPED_TRACE(std::string(client_name_of(message)));
    const auto read = decoded_client(frame);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(*read == message);
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
