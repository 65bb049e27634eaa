// What a connection may do without signing in is bounded: it joins one
// slot in its life, it is closed after a few refused joins, its source
// address gets a share of refused joins a window, a device has a few
// slots open at most, and a connection that does not sign in is closed
// after its life.
#include <chrono>
#include <memory>
#include <vector>

#include "scenario_fixture.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPolicy = 1008;

class AnonymousLimits : public RelayScenario {
 protected:
  std::unique_ptr<RelayClient> dial() {
    Dial dial = RelayClient::connect(url());
    EXPECT_TRUE(dial.client) << dial.error;
    return std::move(dial.client);
  }
  std::optional<uint64_t> open_slot(Online& opener) {
    opener->send(ClientMsg{ClientMsg::PairOpen{}});
    auto slot = opener->expect<ServerMsg::PairSlot>();
    return slot ? std::optional<uint64_t>(slot->slot) : std::nullopt;
  }
};

TEST_F(AnonymousLimits, AGuesserIsClosedAfterItsMissesAndItsAddressStopsAtItsShare) {
  constexpr int kPerConnection = 3, kPerAddress = 10;
  start({{"pair_join_failures_per_conn", kPerConnection}, {"pair_join_failures_per_address", kPerAddress}});
  Online opener = sign_in(url(), create_account(url()).device);
  const std::optional<uint64_t> slot = open_slot(opener);
  ASSERT_TRUE(slot);
  // Every guess but the open slot's number.
  uint64_t next_guess = *slot;
  auto guess = [&] { return ++next_guess % 1'000'000'000; };

  // 3 misses a connection, each then closed; the fourth connection has
  // one miss left of the address's 10.
  int misses = 0;
  for (int connection = 0; misses < kPerAddress; ++connection) {
    SCOPED_TRACE(connection);
    ASSERT_LT(connection, 4);
    auto guesser = dial();
    ASSERT_TRUE(guesser);
    const int here = std::min(kPerConnection, kPerAddress - misses);
    for (int i = 0; i < here; ++i) {
      guesser->send(ClientMsg{ClientMsg::PairJoin{guess()}});
      expect_err(*guesser, "bad_slot");
      ++misses;
    }
    if (here == kPerConnection) {
      EXPECT_EQ(guesser->expect_closed(), kPolicy);
      continue;
    }
    // The address's share is spent: further joins are not even tried, and
    // this connection stays open.
    guesser->send(ClientMsg{ClientMsg::PairJoin{guess()}});
    expect_err(*guesser, "busy");
    guesser->send(ClientMsg{ClientMsg::Ping{}});
    guesser->expect<ServerMsg::Pong>();
  }
  // Not even the right number joins from this address now: the slot waits
  // untouched for its real device.
  auto late = dial();
  ASSERT_TRUE(late);
  late->send(ClientMsg{ClientMsg::PairJoin{*slot}});
  expect_err(*late, "busy");
  opener->expect_silence();
}

TEST_F(AnonymousLimits, AConnectionJoinsOneSlotInItsLife) {
  start();
  Online opener = sign_in(url(), create_account(url()).device);
  const std::optional<uint64_t> first = open_slot(opener), second = open_slot(opener);
  ASSERT_TRUE(first && second);
  auto joiner = dial();
  ASSERT_TRUE(joiner);
  joiner->send(ClientMsg{ClientMsg::PairJoin{*first}});
  expect_pair_peer(*opener, PairEvent::Joined);

  // A second join is refused while the first slot lives and after it has
  // ended alike.
  joiner->send(ClientMsg{ClientMsg::PairJoin{*second}});
  expect_err(*joiner, "bad_request");
  joiner->send(ClientMsg{ClientMsg::PairClose{*first}});
  expect_pair_peer(*opener, PairEvent::Closed);
  joiner->send(ClientMsg{ClientMsg::PairJoin{*second}});
  expect_err(*joiner, "bad_request");
  opener->expect_silence();

  // The second slot was not spent: another connection joins it.
  auto other = dial();
  ASSERT_TRUE(other);
  other->send(ClientMsg{ClientMsg::PairJoin{*second}});
  expect_pair_peer(*opener, PairEvent::Joined);
}

TEST_F(AnonymousLimits, ADeviceHasAtMostItsShareOfSlotsOpen) {
  constexpr int kSlots = 3;
  start({{"pair_slots_per_device", kSlots}});
  Online opener = sign_in(url(), create_account(url()).device);
  std::vector<uint64_t> open;
  for (int i = 0; i < kSlots; ++i) {
    auto slot = open_slot(opener);
    ASSERT_TRUE(slot);
    open.push_back(*slot);
  }
  opener->send(ClientMsg{ClientMsg::PairOpen{}});
  expect_err(*opener, "busy");

  // A slot that ends, by its close or by its joiner's leaving, makes room
  // for one more.
  opener->send(ClientMsg{ClientMsg::PairClose{open[0]}});
  ASSERT_TRUE(open_slot(opener));
  opener->send(ClientMsg{ClientMsg::PairOpen{}});
  expect_err(*opener, "busy");
  {
    auto joiner = dial();
    ASSERT_TRUE(joiner);
    joiner->send(ClientMsg{ClientMsg::PairJoin{open[1]}});
    expect_pair_peer(*opener, PairEvent::Joined);
  }
  expect_pair_peer(*opener, PairEvent::Left);
  ASSERT_TRUE(open_slot(opener));

  // Counted per device: another device opens its own.
  Online stranger = sign_in(url(), create_account(url()).device);
  EXPECT_TRUE(open_slot(stranger));
}

TEST_F(AnonymousLimits, AConnectionThatDoesNotSignInIsClosedAfterItsLife) {
  // Long enough for the connections that create and sign in the other
  // device, which are anonymous until they have signed in: on a loaded
  // machine, under the sanitizers, those took longer than 300 ms.
  constexpr auto kLife = std::chrono::milliseconds(2000);
  start({{"anonymous_life_ms", kLife.count()}, {"sweep_interval_ms", 20}});
  Online signed_in = sign_in(url(), create_account(url()).device);
  const auto opened = Clock::now();
  auto anonymous = dial();
  ASSERT_TRUE(anonymous);
  // Pinging does not keep it open.
  anonymous->send(ClientMsg{ClientMsg::Ping{}});
  anonymous->expect<ServerMsg::Pong>();
  EXPECT_EQ(anonymous->expect_closed(), kPolicy);
  EXPECT_GE(Clock::now() - opened, kLife);

  // A connection that signed in has no such life.
  signed_in->send(ClientMsg{ClientMsg::Ping{}});
  signed_in->expect<ServerMsg::Pong>();
}

}  // namespace
}  // namespace quorvel::relay::testing
