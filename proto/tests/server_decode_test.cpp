// The server-message reader: which frames it takes, as what, and which it
// refuses. Frames are written in diagnostic notation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic_notation.h"
#include "server_msg_test_writer.h"
#include "sync_proto/decode.h"
#include "test_bytes.h"

namespace quorvel::sync_proto {
namespace {

using testing::BodyForm;
using testing::from_diagnostic;
using testing::written_in;
using M = ServerMsg;

std::optional<ServerMsg> decoded(const std::vector<uint8_t>& frame) {
  DecodeResult result = decode(frame);
  if (auto* msg = std::get_if<ServerMsg>(&result)) return std::move(*msg);
  return std::nullopt;
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The fields of an AccountStatusV1 body in declaration order, as key and
// value in diagnostic notation.
using DiagFields = std::vector<std::pair<std::string, std::string>>;

DiagFields status_fields() {
  return {
      {"status_revision", "9"},          {"server_now", "\"2026-01-02T03:04:05Z\""},
      {"configured_tier", "\"pro\""},    {"effective_tier", "\"free\""},
      {"expires_at", "\"2027-01-01\""},  {"seat_count", "2"},
      {"seat_quota", "5"},               {"fastlane_used", "10"},
      {"fastlane_quota", "100"},         {"restriction_reasons", "[\"SeatOverage\"]"},
      {"effective_rate_bps", "4096"},    {"period_start", "\"2026-01-01\""},
      {"period_end", "\"2026-02-01\""},  {"data_plane", "\"RateLimited\""},
  };
}

M::AccountStatusV1 status_message() {
  M::AccountStatusV1 status;
  status.status_revision = 9;
  status.server_now = "2026-01-02T03:04:05Z";
  status.configured_tier = "pro";
  status.effective_tier = "free";
  status.expires_at = "2027-01-01";
  status.seat_count = 2;
  status.seat_quota = 5;
  status.fastlane_used = 10;
  status.fastlane_quota = 100;
  status.restriction_reasons = {Restriction::SeatOverage};
  status.effective_rate_bps = 4096;
  status.period_start = "2026-01-01";
  status.period_end = "2026-02-01";
  status.data_plane = DataPlane::RateLimited;
  return status;
}

// The status fields with `key` set to `value` (in place), or dropped when
// value is empty.
DiagFields with(DiagFields fields, const std::string& key, const std::string& value) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first != key) continue;
    if (value.empty()) {
      fields.erase(it);
    } else {
      it->second = value;
    }
    break;
  }
  return fields;
}

std::string status_by_name(const DiagFields& fields) {
  std::string body;
  for (const auto& [key, value] : fields) body += (body.empty() ? "" : ", ") + ("\"" + key + "\": " + value);
  return "{\"AccountStatusV1\": {" + body + "}}";
}

std::string status_by_position(const DiagFields& fields) {
  std::string body;
  for (const auto& field : fields) body += (body.empty() ? "" : ", ") + field.second;
  return "{\"AccountStatusV1\": [" + body + "]}";
}

struct DecodeCase {
  std::string frame;  // diagnostic notation
  std::optional<ServerMsg> expected;  // nullopt: refused
};

std::vector<DecodeCase> decode_cases() {
  const std::optional<ServerMsg> refused;
  const ServerMsg ack5{M::Ack{5}};
  const ServerMsg ack7{M::Ack{7}};
  M::AccountStatusV1 no_tiers = status_message();
  no_tiers.configured_tier.reset();
  no_tiers.expires_at.reset();
  M::AccountStatusV1 open_plane = status_message();
  open_plane.data_plane = DataPlane::Open;
  M::AccountStatusV1 full_seats = status_message();
  full_seats.seat_count = 4294967295u;
  M::AccountStatusV1 unrestricted = status_message();
  unrestricted.restriction_reasons.clear();
  unrestricted.configured_tier.reset();
  const ServerMsg empty_roster{M::Roster{std::nullopt, 3, {}}};
  const std::string entry_d1 = R"({"device": "D1", "admin": true})";
  const std::string entry_d2 = R"({"device": "D2", "admin": false})";
  const std::string deep_254 = repeated("[", 254) + repeated("]", 254);
  const std::string deep_255 = repeated("[", 255) + repeated("]", 255);

  return {
      // The frame and the kind's name.
      {R"("Pong")", ServerMsg{M::Pong{}}},
      {R"(55799("Pong"))", ServerMsg{M::Pong{}}},
      {R"(55799(1("Pong")))", ServerMsg{M::Pong{}}},
      {R"("pong")", refused},
      {R"({"Hello": {}})", refused},
      {R"({"Authed": null})", ServerMsg{M::Authed{}}},
      {R"({"Authed": {"n": 1}})", ServerMsg{M::Authed{}}},
      {R"(raw(a1) "Authed")", ServerMsg{M::Authed{}}},
      {R"(raw(a1) "Authed" raw(ff ff 1c))", ServerMsg{M::Authed{}}},
      {R"({"Ack": {"n": 5}})", ack5},
      {R"({h'41636b': {"n": 5}})", ack5},
      {R"({55799("Ack"): {"n": 5}})", ack5},
      {R"("Ack" {"n": 7})", ack7},
      {R"("Ack" [7])", ack7},
      {R"("Ack")", refused},
      {R"(h'41636b' {"n": 7})", refused},
      {R"("Ack" 55799({"n": 7}))", refused},
      {R"({"Ack": {"n": 1}, "Pong": null})", refused},
      {R"({_ "Ack": {"n": 1}})", refused},
      {R"({})", refused},
      {R"(["Ack", {"n": 1}])", refused},
      {R"({"Ack": 55799({"n": 1})})", refused},
      {R"({"Ack": null})", refused},
      {R"({"Ack": 7})", refused},
      {R"({1: {"n": 1}})", refused},
      {R"(7)", refused},
      {R"(simple(16))", refused},
      // Fields by name.
      {R"({"Ack": {"n": 5, "msg": [1, [2, {}]]}})", ack5},
      {R"({"Ack": {"msg": 55799({_ "a": (_ "b", "c")}), "n": 5}})", ack5},
      {R"({"Ack": {"n": 5, "msg": simple(16)}})", refused},
      {R"({"Ack": {"n": 5, "msg": [1, raw(ff)]}})", refused},
      {R"({"Ack": {"n": 5, "n": 6}})", refused},
      {R"({"Ack": {"n": 5, h'6e': 6}})", refused},
      {R"({"Ack": {"n": null, "n": 6}})", refused},
      {R"({"Ack": {_ "n": 5}})", ack5},
      {R"({"Ack": {}})", refused},
      {R"({"Ack": {1: 5}})", refused},
      {R"({"Ack": {null: 5, "n": 5}})", refused},
      {R"({"Ack": {(_ "n"): 5}})", refused},
      {"{\"Ack\": {\"" + std::string(4096, 'k') + "\": 1, \"n\": 5}}", ack5},
      {"{\"Ack\": {\"" + std::string(4097, 'k') + "\": 1, \"n\": 5}}", refused},
      {"{\"PairPeer\": [\"" + std::string(4097, 'L') + "\"]}", refused},
      // Unsigned integers.
      {R"({"Ack": {"n": 18446744073709551615}})", ServerMsg{M::Ack{18446744073709551615u}}},
      {R"({"Ack": {"n": -1}})", refused},
      {R"({"Ack": {"n": 3(h'00')}})", refused},
      {R"({"Ack": {"n": 2(h'010000000000000000')}})", refused},
      {R"({"Ack": {"n": 2(h'0000000000000005')}})", ack5},
      {R"({"Ack": {"n": 55799(5)}})", ack5},
      {R"({"Ack": {"n": "5"}})", refused},
      {status_by_name(with(status_fields(), "seat_count", "4294967295")), ServerMsg{full_seats}},
      {status_by_name(with(status_fields(), "seat_count", "4294967296")), refused},
      // Optional and required fields.
      {status_by_name(status_fields()), ServerMsg{status_message()}},
      {status_by_name(with(with(status_fields(), "configured_tier", ""), "expires_at", "")), ServerMsg{no_tiers}},
      {status_by_name(with(with(status_fields(), "configured_tier", "null"), "expires_at", "undefined")),
       ServerMsg{no_tiers}},
      {status_by_name(with(status_fields(), "expires_at", "55799(null)")), refused},
      {status_by_name(with(status_fields(), "period_end", "")), refused},
      // Texts and bools.
      {R"({"Peer": {"online": true, "device": "D1"}})", ServerMsg{M::Peer{"D1", true}}},
      {R"({"Peer": {"device": "D1", "online": 1}})", refused},
      {R"({"Peer": {"device": "D1", "online": null}})", refused},
      {R"({"Registered": {"device": h'4431'}})", refused},
      {R"({"Registered": {"device": (_ "D", "1")}})", ServerMsg{M::Registered{"D1"}}},
      {"{\"Registered\": {\"device\": raw(62 c3 28)}}", refused},
      // Bytes.
      {R"({"PairMsg": {"slot": 1, "blob": [1, 2, 255]}})", ServerMsg{M::PairMsg{1, {1, 2, 255}}}},
      {R"({"PairMsg": {"slot": 1, "blob": [256]}})", refused},
      {R"({"PairMsg": {"slot": 1, "blob": (_ h'01', h'02ff')}})", ServerMsg{M::PairMsg{1, {1, 2, 255}}}},
      {R"({"PairMsg": {"slot": 1, "blob": "abc"}})", refused},
      // Lists and roster entries.
      {R"({"Roster": {"revision": 3, "devices": []}})", empty_roster},
      {R"({"Roster": {"request": null, "revision": 3, "devices": []}})", empty_roster},
      {R"({"Roster": {"request": null, "revision": 3, "devices": [], "request": 4}})", refused},
      {R"({"Roster": {"revision": 3, "devices": [["D1", true]]}})", refused},
      {R"({"Roster": {"revision": 3, "devices": h''}})", empty_roster},
      {R"({"Roster": {"revision": 3, "devices": h'00'}})", refused},
      {"{\"Roster\": {\"request\": 4, \"revision\": 3, \"devices\": [_ " + entry_d1 + ", " + entry_d2 + "]}}",
       ServerMsg{M::Roster{4, 3, {{"D1", true}, {"D2", false}}}}},
      {"{\"Roster\": {\"revision\": 3, \"devices\": [" + entry_d1 + ", " + entry_d2 + ", {\"admin\": true}]}}",
       refused},
      {R"({"Roster": {"revision": 3, "devices": [{"device": "D1", "admin": true, "admin": false}]}})", refused},
      {status_by_name(with(status_fields(), "restriction_reasons", R"(["SeatOverage", "Newer", "AdminAbuse"])")),
       refused},
      // After the message, and nothing at all.
      {R"({"Ack": {"n": 5}} raw(ff))", ack5},
      {R"("Pong" raw(ff))", ServerMsg{M::Pong{}}},
      {"", refused},
      // Nesting: the message, its body and 254 arrays make 256 levels.
      {"{\"Ack\": {\"n\": 5, \"x\": " + deep_254 + "}}", ack5},
      {"{\"Ack\": {\"n\": 5, \"x\": " + deep_255 + "}}", refused},
      {"\"Ack\" {\"n\": 5, \"x\": " + deep_254 + "}", ack5},
      {"\"Ack\" {\"n\": 5, \"x\": " + deep_255 + "}", refused},
      {"{\"Ack\": {\"n\": 5, \"x\": " + repeated("[", 253) + "1(1)" + repeated("]", 253) + "}}", ack5},
      {"{\"Ack\": {\"n\": 5, \"x\": " + repeated("[", 254) + "1(1)" + repeated("]", 254) + "}}", refused},
      {"55799({\"Ack\": {\"n\": 5, \"x\": " + deep_254 + "}})", ack5},
      // Fields by position.
      {R"({"Ack": [7]})", ack7},
      {R"({"Ack": [_ 7]})", ack7},
      {R"({"Ack": [7, "x", 9]})", ack7},
      {R"({"Ack": [_ 7, "x", raw(ff)]})", ack7},
      {R"({"Ack": []})", refused},
      {R"({"Ack": 1([7])})", refused},
      {R"({"Ack": [1(7)]})", ack7},
      {R"({"Roster": [null, 3, []]})", empty_roster},
      {R"({"Roster": [3, []]})", refused},
      {R"({"Roster": [null, 3, [["D1", true]]]})", refused},
      {status_by_position(with(status_fields(), "data_plane", "")), refused},
      {status_by_position(with(with(status_fields(), "restriction_reasons", "[]"), "configured_tier", "null")),
       ServerMsg{unrestricted}},
      // Enumeration values.
      {R"({"PairPeer": ["Left"]})", ServerMsg{M::PairPeer{PairEvent::Left}}},
      {R"({"PairPeer": {"event": 55799(h'4c656674')}})", ServerMsg{M::PairPeer{PairEvent::Left}}},
      {R"({"PairPeer": ["left"]})", refused},
      {R"({"PairPeer": [1]})", refused},
      {R"({"PairPeer": ["Left "]})", refused},
      {R"({"PairPeer": [{"Left": null}]})", refused},
      {R"({"PairPeer": {"event": {"Left": null}}})", refused},
      {status_by_name(with(status_fields(), "data_plane", "h'4f70656e'")), ServerMsg{open_plane}},
      {status_by_name(with(status_fields(), "data_plane", R"((_ "Op", "en"))")), refused},
      {R"({"DeviceAdminOk": {"target": "T", "action": "GrantAdmin"}})",
       ServerMsg{M::DeviceAdminOk{"T", DeviceAction::GrantAdmin}}},
      {R"({"DeviceAdminOk": {"target": "T", "action": "Grant"}})", refused},
      {R"({"Peer": ["D1", 1]})", refused},
      {R"({"Peer": ["D1", false]})", ServerMsg{M::Peer{"D1", false}}},
  };
}

TEST(ServerDecodeTest, ReadsOrRefusesEachFrame) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.frame);
    const auto frame = from_diagnostic(c.frame);
    const auto message = decoded(frame);
    if (!c.expected) {
      EXPECT_FALSE(message.has_value()) << "read as " << kind_name(*message);
      continue;
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(kind_name(*message), kind_name(*c.expected));
    EXPECT_TRUE(*message == *c.expected);
  }
}

// One message of every kind with fields, its positional elements in
// declaration order; the element count is that of the wire table.
struct KindCase {
  ServerMsg message;
  std::vector<std::string> elements;
};

std::vector<KindCase> kind_cases() {
  std::vector<std::string> status_elements;
  for (const auto& field : status_fields()) status_elements.push_back(field.second);
  return {
      {ServerMsg{M::Challenge{{1, 2, 3}}}, {"h'010203'"}},
      {ServerMsg{M::Err{"E1", "bad"}}, {R"("E1")", R"("bad")"}},
      {ServerMsg{M::Deliver{"F", "*", {9}}}, {R"("F")", R"("*")", "h'09'"}},
      {ServerMsg{M::Ack{300}}, {"300"}},
      {ServerMsg{M::Nack{4, "full"}}, {"4", R"("full")"}},
      {ServerMsg{M::Registered{"D"}}, {R"("D")"}},
      {ServerMsg{M::SeatLease{"S"}}, {R"("S")"}},
      {ServerMsg{M::PairSlot{1000000000}}, {"1000000000"}},
      {ServerMsg{M::PairMsg{42, {0xAA}}}, {"42", "h'aa'"}},
      {ServerMsg{M::PairPeer{PairEvent::Closed}}, {R"("Closed")"}},
      {ServerMsg{M::Peer{"P", true}}, {R"("P")", "true"}},
      {ServerMsg{status_message()}, status_elements},
      {ServerMsg{M::Roster{7, 2, {{"A", false}}}}, {"7", "2", R"([{"admin": false, "device": "A"}])"}},
      {ServerMsg{M::DeviceAdminOk{"T", DeviceAction::RevokeAdmin}}, {R"("T")", R"("RevokeAdmin")"}},
      {ServerMsg{M::RosterNack{8, "busy"}}, {"8", R"("busy")"}},
  };
}

std::string positional(const ServerMsg& message, const std::vector<std::string>& elements, size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += (i ? ", " : "") + elements[i];
  return "{\"" + std::string(kind_name(message)) + "\": [" + body + "]}";
}

TEST(ServerDecodeTest, EveryKindReadsByNameAndByPosition) {
  const std::vector<size_t> element_counts = {1, 2, 3, 1, 2, 1, 1, 1, 2, 1, 2, 14, 3, 2, 2};
  const auto cases = kind_cases();
  ASSERT_EQ(cases.size(), element_counts.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(std::string(kind_name(c.message)));
    ASSERT_EQ(c.elements.size(), element_counts[i]);
    for (BodyForm form : {BodyForm::ByName, BodyForm::ByPosition}) {
      const auto message = decoded(written_in(c.message, form));
      ASSERT_TRUE(message.has_value());
      EXPECT_TRUE(*message == c.message);
    }
    const auto full = decoded(from_diagnostic(positional(c.message, c.elements, c.elements.size())));
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(*full == c.message);
    // Every element is needed, the optional ones included.
    EXPECT_FALSE(decoded(from_diagnostic(positional(c.message, c.elements, c.elements.size() - 1))));
  }
}

TEST(ServerDecodeTest, KindsWithoutFieldsAreTheirBareName) {
  for (const ServerMsg& message : {ServerMsg{M::Authed{}}, ServerMsg{M::Pong{}}}) {
    const auto frame = encode_server(message);
    EXPECT_EQ(frame, from_diagnostic("\"" + std::string(kind_name(message)) + "\""));
    const auto read = decoded(frame);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == message);
  }
}

TEST(ServerDecodeTest, AHugeDeclaredRosterReservesAtMostOneMebibyte) {
  const auto frame = from_diagnostic(
      R"(raw(a1) "Roster" raw(a2) "revision" 3 "devices" raw(9a ffffffff)
         {"device": "D1", "admin": true} {"device": "D2", "admin": false})");
  cbor::testing::AllocationProbe::arm();
  const DecodeResult result = decode(frame);
  const size_t largest = cbor::testing::AllocationProbe::largest();
  EXPECT_TRUE(std::holds_alternative<DecodeError>(result));
  EXPECT_LE(largest, size_t{1} << 20);
}

TEST(ServerDecodeTest, EveryCutOfAValidFrameIsRefused) {
  M::Roster roster{7, 2, {{"A", false}, {"B", true}}};
  for (BodyForm form : {BodyForm::ByName, BodyForm::ByPosition}) {
    const auto frame = written_in(ServerMsg{roster}, form);
    for (size_t size = 0; size < frame.size(); ++size) {
      SCOPED_TRACE(size);
      // The positional form stops reading after the last field it needs,
      // so only cuts inside that field matter; here it is the last item.
      EXPECT_FALSE(decoded(std::vector<uint8_t>(frame.begin(), frame.begin() + size)));
    }
  }
}

TEST(RosterEntryTest, JsonHoldsBothKeys) {
  EXPECT_EQ(to_json(RosterEntry{"D1", false}).dump(), R"({"device":"D1","admin":false})");
  EXPECT_EQ(to_json(RosterEntry{"D2", true}).dump(), R"({"device":"D2","admin":true})");
}

TEST(RosterEntryTest, ListsAreEqualOnlyEntryByEntryInOrder) {
  const std::vector<RosterEntry> ab = {{"A", true}, {"B", false}};
  struct Case {
    std::vector<RosterEntry> other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{{"A", true}, {"B", false}}, true},
      {{{"B", false}, {"A", true}}, false},
      {{{"A", true}, {"B", true}}, false},
      {{{"A", true}}, false},
      {{{"A", true}, {"b", false}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_roster(ab, c.other), c.equal);
    EXPECT_EQ(same_roster(c.other, ab), c.equal);
  }
  EXPECT_TRUE(same_roster({}, {}));
}

}  // namespace
}  // namespace quorvel::sync_proto
