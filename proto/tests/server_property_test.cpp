// Properties of the server-message reader over random messages. Every test
// prints its seed on failure; set QUORVEL_PROPERTY_SEED to replay one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "random_wire_values.h"
#include "server_msg_test_writer.h"
#include "sync_proto/decode.h"

namespace quorvel::sync_proto {
namespace {

using testing::BodyForm;
using testing::written_in;
using M = ServerMsg;

using testing::WireValues;
using testing::property_seed;

// Draws a kind by number and fills its fields from r, so the messages follow from the seed and
// from the order of the draws. Adding or moving a draw changes what an old seed replays.
ServerMsg random_server_msg(WireValues& r) {
  // The range grows with the variant, but a new kind also needs a case here: without one its
  // number falls to default, which makes a RosterNack.
  switch (r.below(std::variant_size_v<ServerMsg::Kind>)) {
    case 0: return {M::Challenge{r.bytes(30)}};
    case 1: return {M::Authed{}};
    // Braces evaluate their items from left to right, so the first text drawn is always the code;
    // parentheses would leave that order open.
    case 2: return {M::Err{r.text(), r.text()}};
    case 3: return {M::Deliver{r.text(), r.text(), r.bytes(30)}};
    case 4: return {M::Ack{r.number()}};
    case 5: return {M::Nack{r.number(), r.text()}};
    case 6: return {M::Registered{r.text()}};
    case 7: return {M::SeatLease{r.text()}};
    case 8: return {M::PairSlot{r.number()}};
    case 9: return {M::PairMsg{r.number(), r.bytes(30)}};
    case 10: return {M::PairPeer{r.pick({PairEvent::Joined, PairEvent::Left, PairEvent::Closed})}};
    case 11: return {M::Peer{r.text(), r.coin()}};
    case 12: return {M::Pong{}};
    case 13: {
      M::AccountStatusV1 status;
      status.status_revision = r.number();
      status.server_now = r.text();
      status.configured_tier = r.maybe_text();
      status.effective_tier = r.text();
      status.expires_at = r.maybe_text();
      status.seat_count = r.number32();
      status.seat_quota = r.number32();
      status.fastlane_used = r.number();
      status.fastlane_quota = r.number();
      // The count is drawn once, before the first pass, and is 0 to 4, so empty lists and repeated
      // reasons both come up.
      for (size_t i = r.below(5); i > 0; --i) {
        status.restriction_reasons.push_back(
            r.pick({Restriction::FastlaneExhausted, Restriction::SeatOverage, Restriction::AdminAbuse}));
      }
      status.effective_rate_bps = r.number();
      status.period_start = r.text();
      status.period_end = r.text();
      status.data_plane = r.pick({DataPlane::Open, DataPlane::RateLimited, DataPlane::SeatClosed});
      return {status};
    }
    case 14: {
      M::Roster roster;
      // Otherwise request keeps its default, so both states of the field get written.
      if (r.coin()) roster.request = r.number();
      roster.revision = r.number();
      // Up to 29 devices: from 24 on, a CBOR array head needs a second byte, so both head lengths
      // are reached.
      for (size_t i = r.below(30); i > 0; --i) roster.devices.push_back({r.text(), r.coin()});
      return {roster};
    }
    case 15:
      return {M::DeviceAdminOk{
          r.text(), r.pick({DeviceAction::Remove, DeviceAction::GrantAdmin, DeviceAction::RevokeAdmin})}};
    default: return {M::RosterNack{r.number(), r.text()}};
  }
}

TEST(ServerPropertyTest, EveryWrittenMessageReadsBackInBothForms) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  WireValues random(seed);
  for (int round = 0; round < 400; ++round) {
    // Drawn outside the inner loop, so that both forms carry the same message.
    const ServerMsg message = random_server_msg(random);
    for (BodyForm form : {BodyForm::ByName, BodyForm::ByPosition}) {
      SCOPED_TRACE(std::string(kind_name(message)) + (form == BodyForm::ByName ? " by name" : " by position"));
      const DecodeResult result = decode(written_in(message, form));
      const auto* read = std::get_if<ServerMsg>(&result);
      // get_if gives null when the result holds anything but a ServerMsg, so the test has to stop
      // here before the pointer is used.
      ASSERT_NE(read, nullptr);
      ASSERT_TRUE(*read == message);
    }
  }
}

TEST(ServerPropertyTest, BytesAfterTheMessageAreNotRead) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  WireValues random(seed);
  for (int round = 0; round < 200; ++round) {
    const ServerMsg message = random_server_msg(random);
    auto frame = written_in(message, random.coin() ? BodyForm::ByName : BodyForm::ByPosition);
    // One to eight bytes of any value, so there is a tail in every round and it need not be valid
    // CBOR.
    for (size_t i = random.below(8) + 1; i > 0; --i) frame.push_back(static_cast<uint8_t>(random.below(256)));
    SCOPED_TRACE(std::string(kind_name(message)));
    const DecodeResult result = decode(frame);
    const auto* read = std::get_if<ServerMsg>(&result);
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(*read == message);
  }
}

}  // namespace
}  // namespace quorvel::sync_proto
