// The relay side's writer of server messages: the layout of each kind, byte
// for byte, written in diagnostic notation (which writes shortest heads and
// definite lengths, as the writer must). The round trip through the reader
// is in the decoder's tests and the property tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostic_notation.h"
#include "sync_proto/decode.h"
#include "sync_proto/encode_server.h"
#include "test_bytes.h"

namespace quorvel::sync_proto {
namespace {

using testing::from_diagnostic;
using M = ServerMsg;

struct LayoutCase {
  ServerMsg message;
  std::string expected;  // diagnostic notation
};

M::AccountStatusV1 bare_status() {
  M::AccountStatusV1 status;
  status.status_revision = 1;
  status.server_now = "now";
  status.effective_tier = "free";
  status.seat_count = 4294967295u;
  status.seat_quota = 0;
  status.fastlane_used = 24;
  status.fastlane_quota = 256;
  status.effective_rate_bps = 65536;
  status.period_start = "s";
  status.period_end = "e";
  status.data_plane = DataPlane::SeatClosed;
  return status;
}

std::vector<LayoutCase> layout_cases() {
  M::AccountStatusV1 full = bare_status();
  full.configured_tier = "pro";
  full.expires_at = "x";
  full.restriction_reasons = {Restriction::AdminAbuse, Restriction::FastlaneExhausted};
  return {
      {ServerMsg{M::Authed{}}, R"("Authed")"},
      {ServerMsg{M::Pong{}}, R"("Pong")"},
      {ServerMsg{M::Challenge{{1, 2}}}, R"({"Challenge": {"nonce": h'0102'}})"},
      {ServerMsg{M::Challenge{{}}}, R"({"Challenge": {"nonce": h''}})"},
      {ServerMsg{M::Err{"E", ""}}, R"({"Err": {"code": "E", "msg": ""}})"},
      {ServerMsg{M::Deliver{"F", "*", {9}}}, R"({"Deliver": {"from": "F", "to": "*", "blob": h'09'}})"},
      {ServerMsg{M::Ack{23}}, R"({"Ack": {"n": 23}})"},
      {ServerMsg{M::Ack{4294967296}}, R"({"Ack": {"n": 4294967296}})"},
      {ServerMsg{M::Ack{UINT64_MAX}}, R"({"Ack": {"n": 18446744073709551615}})"},
      {ServerMsg{M::Nack{255, "full"}}, R"({"Nack": {"n": 255, "code": "full"}})"},
      {ServerMsg{M::Registered{"D"}}, R"({"Registered": {"device": "D"}})"},
      {ServerMsg{M::SeatLease{"S"}}, R"({"SeatLease": {"device": "S"}})"},
      {ServerMsg{M::PairSlot{65535}}, R"({"PairSlot": {"slot": 65535}})"},
      {ServerMsg{M::PairMsg{42, {0xAA}}}, R"({"PairMsg": {"slot": 42, "blob": h'aa'}})"},
      {ServerMsg{M::PairPeer{PairEvent::Joined}}, R"({"PairPeer": {"event": "Joined"}})"},
      {ServerMsg{M::Peer{"P", true}}, R"({"Peer": {"device": "P", "online": true}})"},
      {ServerMsg{M::Peer{"P", false}}, R"({"Peer": {"device": "P", "online": false}})"},
      // Absent optional fields are null, an empty list an empty array.
      {ServerMsg{bare_status()},
       R"({"AccountStatusV1": {"status_revision": 1, "server_now": "now", "configured_tier": null,
           "effective_tier": "free", "expires_at": null, "seat_count": 4294967295, "seat_quota": 0,
           "fastlane_used": 24, "fastlane_quota": 256, "restriction_reasons": [],
           "effective_rate_bps": 65536, "period_start": "s", "period_end": "e",
           "data_plane": "SeatClosed"}})"},
      {ServerMsg{full},
       R"({"AccountStatusV1": {"status_revision": 1, "server_now": "now", "configured_tier": "pro",
           "effective_tier": "free", "expires_at": "x", "seat_count": 4294967295, "seat_quota": 0,
           "fastlane_used": 24, "fastlane_quota": 256,
           "restriction_reasons": ["AdminAbuse", "FastlaneExhausted"],
           "effective_rate_bps": 65536, "period_start": "s", "period_end": "e",
           "data_plane": "SeatClosed"}})"},
      {ServerMsg{M::Roster{std::nullopt, 3, {}}}, R"({"Roster": {"request": null, "revision": 3, "devices": []}})"},
      {ServerMsg{M::Roster{7, 2, {{"A", false}, {"B", true}}}},
       R"({"Roster": {"request": 7, "revision": 2,
           "devices": [{"device": "A", "admin": false}, {"device": "B", "admin": true}]}})"},
      {ServerMsg{M::DeviceAdminOk{"T", DeviceAction::RevokeAdmin}},
       R"({"DeviceAdminOk": {"target": "T", "action": "RevokeAdmin"}})"},
      {ServerMsg{M::RosterNack{8, "busy"}}, R"({"RosterNack": {"n": 8, "code": "busy"}})"},
  };
}

TEST(ServerEncodeTest, EveryKindHasItsLayoutAndReadsBack) {
  std::vector<bool> seen(std::variant_size_v<ServerMsg::Kind>);
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.expected);
    seen[c.message.kind.index()] = true;
    const auto frame = encode_server(c.message);
    EXPECT_EQ(cbor::testing::to_hex(frame), cbor::testing::to_hex(from_diagnostic(c.expected)));
    const DecodeResult result = decode(frame);
    const auto* read = std::get_if<ServerMsg>(&result);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(*read == c.message);
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no case";
}

// Heads of strings are as short as their length allows, whatever the size.
TEST(ServerEncodeTest, LargeBlobsHaveShortestHeads) {
  for (size_t size : {size_t{23}, size_t{24}, size_t{255}, size_t{256}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const ServerMsg message{M::PairMsg{1, std::vector<uint8_t>(size, 0x11)}};
    const auto frame = encode_server(message);
    const auto prefix = from_diagnostic(R"(raw(a1) "PairMsg" raw(a2) "slot" 1 "blob")");
    const size_t head = size < 24 ? 1 : size < 256 ? 2 : size < 65536 ? 3 : 5;
    ASSERT_EQ(frame.size(), prefix.size() + head + size);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), frame.begin()));
    const DecodeResult result = decode(frame);
    const auto* read = std::get_if<ServerMsg>(&result);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(*read == message);
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
