// The dialer's rounds on virtual time with a fake dial spawner: which
// stored advertisements are dialed, the back-off and its resets, the cap of
// four dials, the tie-break between two listeners, kicks.
#include "sync/lan_net/dialer.h"

#include "sync/lan_net/backoff_jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_space.h"
#include "sync/transport/common/peer_ads.h"

namespace quorvel::sync::lan_net {
namespace {

using namespace std::chrono_literals;
using testing::must_ok;

// Runs dialing rounds by hand against a stored set of peer advertisements and checks what was
// spawned, what back-off was recorded and when the next round is due. No network or real clock
// takes part: the fixture gives the dialer lambdas that read its own now, wall, subnets and draws,
// so a test changes a field and runs another round to see the effect. A dial stays in flight until
// the test marks its task finished or the dialer drops it, so finish_all must come before a round
// that should dial the same peer again. The jitter arithmetic is checked apart from the dialer, on
// the bare function.
constexpr std::string_view kDialerSelf = "01HMMMM000000000000000000M";
const lan::LocalSubnet kDialerHome{lan::Ipv4{10, 1, 2, 10}, 24};
// Large enough that 30 days, 2,592,000,000 ms, can be taken off without the unsigned value
// wrapping: the oldest advertisement still dialed is stamped 7,408,000,000.
constexpr uint64_t kWallNow = 10'000'000'000;
// The highest 32-bit draws that keep every jitter equally likely: 2^32
// less its remainder by the count of outcomes (75,001 at 300 s, 3,751 at
// 15 s), less one.
constexpr uint32_t kTopFairDraw300 = 4'294'932'264;
// 4,294,967,296 leaves 1,027 over when divided by 3,751, so the last fair draw is 4,294,967,296 -
// 1,027 - 1. It maps to 3,750, the top of the range.
constexpr uint32_t kTopFairDraw15 = 4'294'966'268;

// An advertisement that passes the dialer's filters as it stands, so a test can change one field
// and know what stopped the dial. Its address lies in the /24 of kDialerHome and its key has the
// full 32 bytes.
lan::LanPeerAd dialer_ad(uint64_t received_at = kWallNow) {
  lan::LanPeerAd ad;
  ad.pubkey.assign(32, 7);
  ad.ad_seq = 1;
  ad.listen = lan::LanListen{24618, {"10.1.2.20"}};
  ad.received_at = received_at;
  return ad;
}

// The lambdas given to the dialer capture this fixture, so it must stay where it was built. The
// dialer is the last member and is destroyed first, before the fields those lambdas read.
struct DialerFixture {
  testing::TestSpace space;
  spaces::SharedConnection db;
  Instant now = Instant(1h);
  uint64_t wall = kWallNow;
  std::vector<lan::LocalSubnet> subnets{kDialerHome};
  // The secure source's draws, the last one repeated.
  std::vector<uint32_t> draws{0};
  size_t drawn = 0;
  std::vector<std::string> dialed;
  std::vector<TaskHandle> tasks;
  std::set<std::string, std::less<>> links;
  std::unique_ptr<Dialer> dialer;

  explicit DialerFixture(bool with_queue = true) {
    db = std::make_shared<spaces::Locked<db::Connection>>(std::move(space.conn));
    DialerEnv env;
    // Starts nothing: it notes the peer and hands out a task that ends when the test says so.
    // Fixture and dialer both hold the handle, and entry i of tasks belongs to entry i of dialed.
    env.spawn = [this](DialBound, std::string peer, lan::Bytes32, std::vector<lan::DialCandidate>) {
      dialed.push_back(peer);
      tasks.emplace_back();
      return tasks.back();
    };
    env.now = [this] { return now; };
    env.wall_ms = [this] { return wall; };
    env.subnets = [this]() -> Result<std::vector<lan::LocalSubnet>> { return subnets; };
    // The index stops at the last draw, so a test that replaces draws with a one-element list gets
    // that value from then on, although drawn is not set back.
    env.random32 = [this] { return draws[std::min(drawn++, draws.size() - 1)]; };
    std::optional<transport::AdoptSender> queue;
    if (with_queue) queue = std::make_shared<transport::AdoptQueue>();
    dialer = std::make_unique<Dialer>(queue, env);
  }

  void store(std::string_view peer, const lan::LanPeerAd& ad) {
    std::lock_guard lock(db->mutex);
    must_ok(transport::write_peer_ad(db->value, peer, ad));
  }

  // Builds its arguments anew, with a fresh roster gate, so whatever carries over from one round
  // to the next lives in the dialer itself. The linked callback looks at links when it is called,
  // so a test can add a link between rounds.
  Status round(bool listening = false, bool lan_seat = true) {
    RoundArgs args;
    args.account_id = "01HACC0000000000000000000A";
    args.device_id = std::string(kDialerSelf);
    args.space_db = db;
    args.gate = lan::make_shared_roster_gate();
    args.listening = listening;
    args.lan_seat = lan_seat;
    args.linked = [this](std::string_view peer) { return links.contains(peer); };
    return dialer->round(args);
  }
  // Ends every dial as failed, as a real task does by itself.
  void finish_all() {
    for (const TaskHandle& task : tasks) task.mark_finished();
  }
};

TEST(LanDialerRounds, WhatARoundStarts) {
  {
    SCOPED_TRACE("a new dialer has no round until kicked; without a queue a round starts nothing");
    DialerFixture f(false);
    EXPECT_FALSE(f.dialer->next_round());
    // This peer would be dialed if there were a queue, so the empty dialed list at the end is not
    // for want of a candidate.
    f.store("01HPEER0000000000000000001", dialer_ad());
    must_ok(f.round(false, true));
    EXPECT_EQ(f.dialer->next_round(), f.now + 15s);
    // Losing the seat withdraws the round that the previous call had planned.
    must_ok(f.round(false, false));
    EXPECT_FALSE(f.dialer->next_round());
    EXPECT_TRUE(f.dialed.empty());
  }
  {
    SCOPED_TRACE("no advertisements: every 15 s with a seat, none without; records stay");
    DialerFixture f;
    must_ok(f.round(false, true));
    EXPECT_EQ(f.dialer->next_round(), f.now + 15s);
    must_ok(f.round(false, false));
    EXPECT_FALSE(f.dialer->next_round());
  }
  struct Case {
    const char* what;
    std::string peer;
    std::function<void(lan::LanPeerAd&)> change;
    bool listening;
    bool dialed;
  };
  // While listening, the peer's id must sort strictly after ours, so that of two listeners one
  // dials and the other waits. An id that extends ours sorts after it, because a prefix compares
  // as smaller.
  const Case cases[] = {
      {"a plain peer", "01HPEER0000000000000000001", [](auto&) {}, false, true},
      {"listening, a peer whose id sorts after", "01HZZZZ000000000000000000Z", [](auto&) {}, true, true},
      {"listening, a peer whose id extends ours", std::string(kDialerSelf) + "0", [](auto&) {}, true, true},
      {"listening, a peer with our id", std::string(kDialerSelf), [](auto&) {}, true, false},
      {"listening, a peer whose id sorts before", "01HAAAA000000000000000000A", [](auto&) {}, true, false},
      {"not listening, the id order plays no part", "01HAAAA000000000000000000A", [](auto&) {}, false, true},
      {"stored exactly 30 days ago", "01HPEER0000000000000000001",
       [](auto& ad) { ad.received_at = kWallNow - kMaxAdAgeMs; }, false, true},
      {"stored 30 days and 1 ms ago", "01HPEER0000000000000000001",
       [](auto& ad) { ad.received_at = kWallNow - kMaxAdAgeMs - 1; }, false, false},
      {"stored in the future", "01HPEER0000000000000000001", [](auto& ad) { ad.received_at = kWallNow + 5; },
       false, true},
      {"a 31-byte key", "01HPEER0000000000000000001", [](auto& ad) { ad.pubkey.resize(31); }, false, false},
      {"a 33-byte key", "01HPEER0000000000000000001", [](auto& ad) { ad.pubkey.resize(33); }, false, false},
      {"port 0", "01HPEER0000000000000000001", [](auto& ad) { ad.listen->port = 0; }, false, false},
      {"no listener", "01HPEER0000000000000000001", [](auto& ad) { ad.listen.reset(); }, false, false},
      {"a key conflict", "01HPEER0000000000000000001", [](auto& ad) { ad.key_conflict = true; }, false, false},
      {"only public addresses", "01HPEER0000000000000000001",
       [](auto& ad) { ad.listen->addrs = {"8.8.8.8", "1.1.1.1"}; }, false, false},
      {"only addresses outside the subnets", "01HPEER0000000000000000001",
       [](auto& ad) { ad.listen->addrs = {"192.168.9.9"}; }, false, false},
      {"the one good address ninth", "01HPEER0000000000000000001",
       [](auto& ad) {
         // Eight addresses that do not qualify use up the part of the list that is looked at, so
         // the good one behind them goes unseen.
         ad.listen->addrs = std::vector<std::string>(8, "8.8.8.8");
         ad.listen->addrs.push_back("10.1.2.20");
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialerFixture f;
    lan::LanPeerAd ad = dialer_ad();
    c.change(ad);
    f.store(c.peer, ad);
    must_ok(f.round(c.listening));
    EXPECT_EQ(f.dialed.size(), c.dialed ? 1u : 0u);
    // No dial, no back-off record.
    if (!c.dialed) {
      EXPECT_TRUE(f.dialer->backoff().empty());
    }
  }
}

TEST(LanDialerBackoff, JitterCoversAQuarterOfTheWaitWithoutBias) {
  struct Case {
    const char* what;
    uint64_t wait_secs;
    std::vector<uint32_t> draws;
    uint64_t jitter_ms;
    size_t drawn;
  };
  // The last row rejects its first draw and takes 3,751, which is one whole turn of the 3,751
  // outcomes and so comes out as 0.
  const Case cases[] = {
      {"the lowest draw: no jitter", 300, {0}, 0, 1},
      {"the highest fair draw at 300 s: 75 s", 300, {kTopFairDraw300}, 75'000, 1},
      {"a draw past 65,535 stays itself", 300, {70'000}, 70'000, 1},
      {"the first unfair draw is drawn again", 300, {kTopFairDraw300 + 1, 9}, 9, 2},
      {"the highest draw is drawn again", 300, {UINT32_MAX, UINT32_MAX, 75'000}, 75'000, 3},
      {"the highest fair draw at 15 s: 3.75 s", 15, {kTopFairDraw15}, 3'750, 1},
      {"past the fair draws at 15 s", 15, {kTopFairDraw15 + 1, 3'751}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t drawn = 0;
    // at() throws when more draws are asked for than the row lists, so a function that rejected a
    // fair draw would fail here instead of reading past the end.
    const uint64_t jitter = backoff_jitter_ms(c.wait_secs, [&] { return c.draws.at(drawn++); });
    EXPECT_EQ(jitter, c.jitter_ms);
    EXPECT_EQ(drawn, c.drawn);
  }
}

TEST(LanDialerBackoff, WaitsDoubleToFiveMinutesAndResets) {
  DialerFixture f;
  const std::string peer = "01HPEER0000000000000000001";
  f.store(peer, dialer_ad());
  std::vector<std::chrono::milliseconds> waits;
  // Each turn dials once, checks that the peer is left alone until its time, then moves the clock
  // right to it. The task is finished before the early round, so that round is held back by the
  // wait and not by a dial in flight.
  for (int dial = 0; dial < 7; ++dial) {
    const Instant started = f.now;
    // No jitter up to 240 s; at 300 s the top of its range.
    f.draws = {dial < 5 ? 0 : kTopFairDraw300};
    must_ok(f.round());
    ASSERT_EQ(f.dialed.size(), static_cast<size_t>(dial + 1));
    f.finish_all();
    const Instant next = f.dialer->backoff().at(peer).next_attempt;
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(next - started));
    // The next round comes at the peer's due time or after the regular 15 s, whichever is sooner:
    // after the second dial the wait is 30 s, but the round is due at 15 s.
    EXPECT_EQ(f.dialer->next_round(), std::min(started + 15s, next));
    // Due exactly at next_attempt, not a nanosecond before.
    f.now = next - 1ns;
    must_ok(f.round());
    EXPECT_EQ(f.dialed.size(), static_cast<size_t>(dial + 1));
    f.now = next;
  }
  const std::vector<std::chrono::milliseconds> expected = {15s, 30s, 60s, 120s, 240s, 300s + 75s, 300s + 75s};
  EXPECT_EQ(waits, expected);

  // A changed subnet list forgets every record; the same list keeps them.
  must_ok(f.round());
  ASSERT_FALSE(f.dialer->backoff().empty());
  f.finish_all();
  f.now += 1s;
  must_ok(f.round());
  EXPECT_FALSE(f.dialer->backoff().empty()) << "same subnets";
  f.subnets.push_back(lan::LocalSubnet{lan::Ipv4{192, 168, 7, 1}, 24});
  must_ok(f.round());
  // delay_secs is the wait the next dial will get, already doubled: a first dial waits 15 s and
  // leaves 30. A record kept through the change would stand at the five-minute cap by now.
  EXPECT_EQ(f.dialer->backoff().at(peer).delay_secs, 30u) << "forgotten, then dialed afresh at 15 s";

  // A live link: not dialed, record gone; on_link_up never moves the round.
  f.finish_all();
  f.links.insert(peer);
  // An hour is past even the longest wait of 375 s, so the peer is due and the live link is what
  // holds the dial back. A dial would have left a record, which the empty map rules out.
  f.now += 1h;
  must_ok(f.round());
  EXPECT_TRUE(f.dialer->backoff().empty());
  const auto next_round = f.dialer->next_round();
  f.dialer->on_link_up(peer);
  EXPECT_EQ(f.dialer->next_round(), next_round);
  // A kick brings the round forward to now even for a peer that has neither a record nor an
  // advertisement.
  f.dialer->kick_peer("01HNOBODY0000000000000000N");
  EXPECT_EQ(f.dialer->next_round(), f.now);
}

TEST(LanDialerRounds, FourDialsAtMostAndRetire) {
  DialerFixture f;
  for (int i = 1; i <= 6; ++i) f.store("01HPEER000000000000000000" + std::to_string(i), dialer_ad());
  must_ok(f.round());
  EXPECT_EQ(f.dialed.size(), 4u);
  EXPECT_EQ(f.dialer->backoff().size(), 4u) << "peers 5 and 6 not examined";
  must_ok(f.round());
  EXPECT_EQ(f.dialed.size(), 4u) << "all four still in flight";
  f.tasks[0].mark_finished();
  // Peer 1 has ended but must still wait out its 15 s, so one second later the free place goes to
  // peer 5.
  f.now += 1s;
  must_ok(f.round());
  EXPECT_EQ(f.dialed.back(), "01HPEER0000000000000000005");

  // Peers 2, 3, 4 and 5 are in flight here. The roster holds peer 2 alone, so the other three are
  // aborted and leave the in-flight set at once.
  lan::NewlyDenied denied{std::nullopt, lan::DeviceSet{"01HPEER0000000000000000002"}};
  f.dialer->abort_denied(denied);
  EXPECT_EQ(f.dialer->inflight().size(), 1u);
  EXPECT_FALSE(f.tasks[1].abort_requested()) << "the one peer the new roster allows";
  EXPECT_TRUE(f.tasks[2].abort_requested());
  // Retiring aborts the dial still in flight and drops the records and the planned round, which
  // leaves next_round empty as it is in a new dialer.
  f.dialer->retire();
  EXPECT_TRUE(f.dialer->inflight().empty());
  EXPECT_TRUE(f.dialer->backoff().empty());
  EXPECT_FALSE(f.dialer->next_round());
  EXPECT_TRUE(f.tasks[1].abort_requested());
}

}  // namespace
}  // namespace quorvel::sync::lan_net
