// Properties of the server-message reader over random messages. Every test
// prints its seed on failure; set QUORVEL_PROPERTY_SEED to replay one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "server_msg_test_writer.h"
#include "sync_proto/decode.h"

namespace quorvel::sync_proto {
namespace {

using testing::BodyForm;
using testing::written_in;
using M = ServerMsg;

uint64_t property_seed() {
  if (const char* text = std::getenv("QUORVEL_PROPERTY_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

class RandomMessages {
 public:
  explicit RandomMessages(uint64_t seed) : rng_(seed) {}

  size_t below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  // Values on every head width: 0..23, one, two, four and eight bytes.
  uint64_t number() {
    static constexpr uint64_t kTops[] = {23, 255, 65535, 4294967295u, UINT64_MAX};
    return std::uniform_int_distribution<uint64_t>(0, kTops[below(5)])(rng_);
  }
  uint32_t number32() { return static_cast<uint32_t>(std::min<uint64_t>(number(), UINT32_MAX)); }

  // Short and long texts, with characters of one to four UTF-8 bytes.
  std::string text() {
    static const char* kPieces[] = {"a", "Z", "0", "*", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", " "};
    const size_t length = coin() ? below(8) : below(300);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

  std::vector<uint8_t> bytes() {
    std::vector<uint8_t> out(coin() ? below(30) : below(70000));
    for (uint8_t& b : out) b = static_cast<uint8_t>(below(256));
    return out;
  }

  template <class E>
  E pick(std::initializer_list<E> values) {
    return *(values.begin() + below(values.size()));
  }

  ServerMsg message() {
    switch (below(std::variant_size_v<ServerMsg::Kind>)) {
      case 0: return {M::Challenge{bytes()}};
      case 1: return {M::Authed{}};
      case 2: return {M::Err{text(), text()}};
      case 3: return {M::Deliver{text(), text(), bytes()}};
      case 4: return {M::Ack{number()}};
      case 5: return {M::Nack{number(), text()}};
      case 6: return {M::Registered{text()}};
      case 7: return {M::SeatLease{text()}};
      case 8: return {M::PairSlot{number()}};
      case 9: return {M::PairMsg{number(), bytes()}};
      case 10: return {M::PairPeer{pick({PairEvent::Joined, PairEvent::Left, PairEvent::Closed})}};
      case 11: return {M::Peer{text(), coin()}};
      case 12: return {M::Pong{}};
      case 13: {
        M::AccountStatusV1 status;
        status.status_revision = number();
        status.server_now = text();
        status.configured_tier = maybe_text();
        status.effective_tier = text();
        status.expires_at = maybe_text();
        status.seat_count = number32();
        status.seat_quota = number32();
        status.fastlane_used = number();
        status.fastlane_quota = number();
        for (size_t i = below(5); i > 0; --i) {
          status.restriction_reasons.push_back(
              pick({Restriction::FastlaneExhausted, Restriction::SeatOverage, Restriction::AdminAbuse}));
        }
        status.effective_rate_bps = number();
        status.period_start = text();
        status.period_end = text();
        status.data_plane = pick({DataPlane::Open, DataPlane::RateLimited, DataPlane::SeatClosed});
        return {status};
      }
      case 14: {
        M::Roster roster;
        if (coin()) roster.request = number();
        roster.revision = number();
        for (size_t i = below(30); i > 0; --i) roster.devices.push_back({text(), coin()});
        return {roster};
      }
      case 15:
        return {M::DeviceAdminOk{
            text(), pick({DeviceAction::Remove, DeviceAction::GrantAdmin, DeviceAction::RevokeAdmin})}};
      default: return {M::RosterNack{number(), text()}};
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ServerPropertyTest, EveryWrittenMessageReadsBackInBothForms) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomMessages random(seed);
  for (int round = 0; round < 400; ++round) {
    const ServerMsg message = random.message();
    for (BodyForm form : {BodyForm::ByName, BodyForm::ByPosition}) {
      SCOPED_TRACE(std::string(kind_name(message)) + (form == BodyForm::ByName ? " by name" : " by position"));
      const DecodeResult result = decode(written_in(message, form));
      const auto* read = std::get_if<ServerMsg>(&result);
      ASSERT_NE(read, nullptr);
      ASSERT_TRUE(*read == message);
    }
  }
}

TEST(ServerPropertyTest, BytesAfterTheMessageAreNotRead) {
  const uint64_t seed = property_seed();
  SCOPED_TRACE("QUORVEL_PROPERTY_SEED=" + std::to_string(seed));
  RandomMessages random(seed);
  for (int round = 0; round < 200; ++round) {
    const ServerMsg message = random.message();
    auto frame = written_in(message, random.coin() ? BodyForm::ByName : BodyForm::ByPosition);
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
