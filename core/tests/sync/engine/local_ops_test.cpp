// What the engine does without an op frame: after own ops were committed
// (image wants that local deletions made moot, the broadcast of new own
// ops), on the ticks, and for a peer's Want of ops.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/ulid.h"
#include "notes/ideas.h"
#include "oplog/writers.h"
#include "replay/replay_expect.h"
#include "sync/engine/engine_space.h"

namespace quorvel::testing {
namespace {

using engine::EngineEvent;
using engine::Msg;
using engine::Outputs;
using engine::Route;
namespace ev = engine::event;
namespace serve = sync::ops_serve;

// Compared as exact text, so rewording the engine's notice breaks the refused broadcast test. Its
// subject is the one for the "*" target; a refusal of a single peer names that peer instead.
constexpr const char* kOwnRefused = "本机新增内容的补齐请求被拒(同时对账的对端已达上限)";

// Announces an image of 3 bytes with a made-up hash. No test here delivers the bytes, so an image
// added with this payload stays in `missing_images` until a deletion makes it moot.
json local_image_add(const std::string& item, int seq) {
  return {{"item_id", item},
          {"seq", seq},
          {"mime", "image/png"},
          {"bytes", 3},
          {"sha256", std::string(64, 'a')}};
}

// 64 targets that all have work, so that the serving state can take in no
// other.
void fill_with_busy_targets(EngineSpace& s) {
  // The lock is taken once for the whole loop and let go when the helper returns, before the test
  // calls the engine again.
  auto works = serve::lock_ops(*s.works);
  for (int i = 0; i < static_cast<int>(serve::kMaxTargets); ++i) {
    // Ids start at 0, so a test can later pick out `numbered_device(0)` and empty it to make room.
    const std::string peer = numbered_device(i);
    // A failing ASSERT leaves this helper but not the test that called it; the test would go on
    // with fewer busy targets.
    ASSERT_EQ(works->on_want(peer, peer, 1, 0).admit, serve::Admit::Ok);
  }
}

// Skips every other kind of output, so a caller that needs to know nothing else was sent has to
// check the size of `outputs` as well.
std::vector<engine::output::ServeOps> serve_ops_of(const Outputs& outputs) {
  std::vector<engine::output::ServeOps> found;
  for (const auto& output : outputs) {
    if (const auto* serve_ops = std::get_if<engine::output::ServeOps>(&output)) {
      found.push_back(*serve_ops);
    }
  }
  return found;
}

// The ranges queued for a target, as (origin, from); "(none)" when the
// target is absent.
std::vector<std::pair<std::string, int64_t>> ranges_of(EngineSpace& s, const std::string& target,
                                                       bool deferred = false) {
  auto works = serve::lock_ops(*s.works);
  auto found = works->targets.find(target);
  // A marker instead of an empty list keeps an absent target apart from one that is present but
  // has no ranges. An expectation of an empty list therefore also proves that the target exists.
  if (found == works->targets.end()) return {{"(none)", 0}};
  std::vector<std::pair<std::string, int64_t>> ranges;
  // `ranges` is what is being served now; `deferred` holds Wants that wait for a later tick.
  for (const auto& range : deferred ? found->second.work.deferred : found->second.work.ranges) {
    ranges.emplace_back(range.origin, range.from);
  }
  return ranges;
}

// Each call adds one own op to the log; the tests count on that when they expect `start + 2` after
// two captures.
void capture(EngineSpace& s, const std::string& content = "本机的灵感") {
  must(notes::capture(s.space.conn, s.space.clock, content));
}

Outputs outbound(EngineSpace& s) {
  Outputs outputs;
  must_ok(s.engine.outbound(s.space.conn, outputs));
  return outputs;
}

// This does not advance the tick counter. Calling it twice without `on_tick` in between is still
// one tick to the serving state, and deferred Wants stay where they are.
Outputs ops_tick(EngineSpace& s) {
  Outputs outputs;
  must_ok(s.engine.ops_tick(s.space.conn, outputs));
  return outputs;
}

TEST(EngineLocalOps, ALocalDeletionStopsWantingTheImagesItMadeMoot) {
  EngineSpace s;
  Peer a('A');
  const std::string item = id_of('E');
  const std::string first = id_of('F');
  const std::string second = id_of('G');
  const std::string other_item = id_of('H');
  const std::string other_image = id_of('J');
  s.frame({a.op("item", item, "create", item_create()),
           a.op("image", first, "image_add", local_image_add(item, 1)),
           a.op("image", second, "image_add", local_image_add(item, 2)),
           a.op("item", other_item, "create", item_create()),
           a.op("image", other_image, "image_add", local_image_add(other_item, 1))});
  // All three images are wanted at first. Two belong to `item` and one to `other_item`, so the
  // deletion below must tell them apart by their item.
  ASSERT_EQ(s.engine.missing_images, (std::set<std::string>{first, second, other_image}));
  // One image is on its way from a peer, another failed from one leg.
  s.engine.pulls[first] = engine::Pull{a.device, "T", {}, 0, 3, 0, 0, Route::Relay};
  s.engine.failed_sources[second] = {{a.device, Route::Lan}};
  s.engine.failed_sources[other_image] = {{a.device, Route::Relay}};

  // The deletion names the item and not its images, so the engine has to find `first` and `second`
  // through the item they belong to.
  must_ok(notes::delete_inbox(s.space.conn, s.space.clock, item));
  must_ok(s.engine.on_local_ops_settled(s.space.conn));
  EXPECT_EQ(s.engine.missing_images, std::set<std::string>{other_image});
  // Dropping the want is not enough: the running pull of `first` and the failure record of
  // `second` must go too, while the record of `other_image` stays.
  EXPECT_TRUE(s.engine.pulls.empty());
  EXPECT_EQ(s.engine.failed_sources.size(), 1u);
  EXPECT_TRUE(s.engine.failed_sources.contains(other_image));
  // Having caught up with the own watermark, the next call starts at the ops after the deletion.
  EXPECT_EQ(s.engine.settled_seq, s.watermark_of(s.engine.device_id));

  // An own image tombstone stops the wanting of that one image.
  must_ok(oplog::image_tombstone(s.space.conn, s.space.clock, other_image, other_item));
  must_ok(s.engine.on_local_ops_settled(s.space.conn));
  EXPECT_TRUE(s.engine.missing_images.empty());
  EXPECT_TRUE(s.engine.failed_sources.empty());
  EXPECT_EQ(s.engine.settled_seq, s.watermark_of(s.engine.device_id));
}

TEST(EngineLocalOps, OnlyOwnOpsAfterTheSettledSequenceAreExamined) {
  EngineSpace s;
  Peer a('A');
  const std::string item = id_of('E');
  const std::string image = id_of('F');
  s.frame({a.op("item", item, "create", item_create()),
           a.op("image", image, "image_add", local_image_add(item, 1))});
  must_ok(notes::delete_inbox(s.space.conn, s.space.clock, item));
  must_ok(s.engine.on_local_ops_settled(s.space.conn));
  ASSERT_TRUE(s.engine.missing_images.empty());
  // The deletion lies at or below this sequence, which is what keeps it from being examined a
  // second time.
  const int64_t settled = s.engine.settled_seq;

  // Wanted again (as if gathered anew): the deletion, already examined, is
  // not read again, with or without new own ops.
  s.engine.missing_images.insert(image);
  must_ok(s.engine.on_local_ops_settled(s.space.conn));
  EXPECT_EQ(s.engine.missing_images, std::set<std::string>{image});
  EXPECT_EQ(s.engine.settled_seq, settled);

  // An unrelated own op moves the settled sequence on by one. The image stays wanted, which shows
  // that the scan began after `settled` and not at the start of the log.
  capture(s);
  must_ok(s.engine.on_local_ops_settled(s.space.conn));
  EXPECT_EQ(s.engine.missing_images, std::set<std::string>{image});
  EXPECT_EQ(s.engine.settled_seq, settled + 1);
}

TEST(EngineLocalOps, OutboundRegistersNewOwnOpsForEveryDevice) {
  EngineSpace s;
  const std::string own = s.engine.device_id;
  const int64_t start = s.engine.announced_seq;
  // A fresh engine counts the own ops already in its log as announced, so the first `outbound` has
  // nothing to register.
  ASSERT_EQ(start, s.watermark_of(own));

  Outputs none = outbound(s);
  EXPECT_TRUE(none.empty()) << describe(none);
  EXPECT_EQ(ranges_of(s, "*"), (std::vector<std::pair<std::string, int64_t>>{{"(none)", 0}}))
      << "nothing was registered";

  capture(s);
  capture(s);
  Outputs woke = outbound(s);
  ASSERT_EQ(woke.size(), 1u) << describe(woke);
  auto serve_ops = serve_ops_of(woke);
  ASSERT_EQ(serve_ops.size(), 1u) << describe(woke);
  // No peer in the output stands for the "*" target, that is, for every device.
  EXPECT_EQ(serve_ops[0].peer, std::nullopt);
  // Two ops make one range, because a range holds just its first sequence and is open at the end.
  // With `start` at 0 it would begin at 1 and `announced_seq` would become 2.
  EXPECT_EQ(ranges_of(s, "*"), (std::vector<std::pair<std::string, int64_t>>{{own, start + 1}}));
  EXPECT_EQ(s.engine.announced_seq, start + 2);

  // The range is still queued: later ops join it and wake nothing.
  capture(s);
  Outputs joined = outbound(s);
  EXPECT_TRUE(joined.empty()) << describe(joined);
  EXPECT_EQ(ranges_of(s, "*"), (std::vector<std::pair<std::string, int64_t>>{{own, start + 1}}));
  EXPECT_EQ(s.engine.announced_seq, start + 3);
}

TEST(EngineLocalOps, ARefusedBroadcastIsNoticedEachTimeAndAskedForAgain) {
  EngineSpace s;
  const std::string own = s.engine.device_id;
  const int64_t start = s.engine.announced_seq;
  fill_with_busy_targets(s);

  // Each round adds an op while the table is full. The second round shows that the notice is
  // repeated and not given once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    capture(s);
    Outputs refused = outbound(s);
    EXPECT_EQ(events_of(refused), std::vector<EngineEvent>{ev::ServeNotice{kOwnRefused}})
        << describe(refused);
    EXPECT_TRUE(serve_ops_of(refused).empty()) << describe(refused);
    // Leaving the sequence where it was is what makes the next `outbound` try again; moving it
    // here would lose the refused ops for the broadcast.
    EXPECT_EQ(s.engine.announced_seq, start);
  }

  // One target runs out of work and can make room.
  serve::lock_ops(*s.works)->targets.at(numbered_device(0)).work.ranges.clear();
  // Nothing was captured since the last refusal, so this call succeeds purely on the backlog: the
  // range starts at `start + 1` and takes in the ops of both rounds.
  Outputs accepted = outbound(s);
  EXPECT_TRUE(events_of(accepted).empty()) << describe(accepted);
  EXPECT_EQ(serve_ops_of(accepted).size(), 1u) << describe(accepted);
  EXPECT_EQ(ranges_of(s, "*"), (std::vector<std::pair<std::string, int64_t>>{{own, start + 1}}));
  EXPECT_EQ(s.engine.announced_seq, start + 2);
}

TEST(EngineLocalOps, OpsTickBroadcastsNewOwnOpsAndTicksTheServing) {
  EngineSpace s;
  const std::string own = s.engine.device_id;
  const std::string peer = device_id('P');
  const std::string x = device_id('X');
  const std::string y = device_id('Y');
  // The second Want in the same tick waits for the next one.
  s.receive(peer, Msg{Msg::Want{x, 1}});
  s.receive(peer, Msg{Msg::Want{y, 4}});
  // The first Want became a range at once; the second, for another origin, was put off although it
  // came from the same peer.
  ASSERT_EQ(ranges_of(s, peer, true), (std::vector<std::pair<std::string, int64_t>>{{y, 4}}));

  capture(s);
  Outputs first = ops_tick(s);
  EXPECT_EQ(serve_ops_of(first).size(), 1u) << describe(first);
  // With one op captured, the first new sequence and the last announced one are the same number.
  EXPECT_EQ(ranges_of(s, "*"),
            (std::vector<std::pair<std::string, int64_t>>{{own, s.engine.announced_seq}}));
  EXPECT_EQ(ranges_of(s, peer, true), (std::vector<std::pair<std::string, int64_t>>{{y, 4}}))
      << "still the same tick";

  // The counter has to move before `ops_tick`, or the deferred Want for `y` would wait on.
  EXPECT_TRUE(s.engine.on_tick().empty());
  Outputs second = ops_tick(s);
  // The deferred range joins a target that was already woken, and no own op is new, so there is
  // nothing to send out.
  EXPECT_TRUE(second.empty()) << describe(second);
  EXPECT_TRUE(ranges_of(s, peer, true).empty());
  EXPECT_EQ(ranges_of(s, peer), (std::vector<std::pair<std::string, int64_t>>{{x, 1}, {y, 4}}));
}

TEST(EngineLocalOps, OnTickAdvancesTheTickCounter) {
  EngineSpace s;
  for (uint64_t expected = 1; expected <= 3; ++expected) {
    Outputs outputs = s.engine.on_tick();
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
    EXPECT_EQ(s.engine.tick, expected);
  }
}

TEST(EngineLocalOps, SuspendedCountCountsStalledOriginsOnly) {
  EngineSpace s;
  Peer a('A');
  Peer b('B');
  Peer gap('C');
  Peer columns('D');
  const std::string column = id_of('K');
  EXPECT_EQ(s.engine.suspended_count(), 0u);

  // Two items in a column that does not exist yet, and an origin whose
  // first op is missing.
  s.frame({a.op("item", id_of('E'), "create", item_create(column))});
  s.frame({b.op("item", id_of('F'), "create", item_create(column))});
  // Skipping sequence 1 leaves a gap: the op is held in a slot, but it waits for a missing op and
  // not for a missing column.
  gap.next_seq = 2;
  s.frame({gap.op("item", id_of('G'), "create", item_create())});
  ASSERT_EQ(s.engine.slots.size(), 3u);
  // Three slots but a count of two: the origin with the gap is left out.
  EXPECT_EQ(s.engine.suspended_count(), 2u);

  // The column's arrival releases both waiting items at once, without their ops being sent again.
  // The slot that remains is that of the gap.
  s.frame({columns.op("board_column", column, "create", column_create())});
  EXPECT_EQ(s.watermark_of(a.device), 1);
  EXPECT_EQ(s.watermark_of(b.device), 1);
  EXPECT_EQ(s.engine.suspended_count(), 0u);
  EXPECT_EQ(s.engine.slots.size(), 1u);
}

TEST(EngineWant, AMalformedWantIsRefusedWithWhatItHeld) {
  const std::string sender = device_id('P');
  struct Case {
    const char* name;
    std::string origin;
    int64_t from_seq;
  };
  // Each case breaks one condition and keeps the other valid, so neither check can hide behind the
  // other.
  const Case cases[] = {
      {"from_seq 0", device_id('A'), 0},
      {"negative from_seq", device_id('A'), -3},
      {"lower-case origin", "0aaaaaaaaaaaaaaaaaaaaaaaaa", 1},
      {"origin that is no id", "abc", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpace s;
    Outputs outputs = s.receive(sender, Msg{Msg::Want{c.origin, c.from_seq}});
    const std::string text = fmt::format(
        "want 的形态不合:target/origin 须是规范设备 id、from_seq 须 ≥1(收到 origin={}, "
        "from_seq={})",
        c.origin, c.from_seq);
    EXPECT_EQ(outputs, Outputs{engine::event_output(ev::MessageRefused{sender, text})})
        << describe(outputs);
    // A malformed Want takes no place among the targets, so it cannot use up room that a proper
    // one needs.
    EXPECT_EQ(ranges_of(s, sender), (std::vector<std::pair<std::string, int64_t>>{{"(none)", 0}}));
  }
}

TEST(EngineWant, AnAcceptedWantStartsServingTheSenderOnItsRoute) {
  EngineSpace s;
  const std::string relay_peer = device_id('P');
  const std::string lan_peer = device_id('Q');
  const std::string origin = device_id('A');
  using engine::output::ServeOps;

  // The output carries the route the Want came in on, so the ops go back the same way; the LAN
  // case below checks the other value.
  Outputs relay = s.receive(relay_peer, Msg{Msg::Want{origin, 5}}, Route::Relay);
  EXPECT_EQ(relay, (Outputs{ServeOps{relay_peer, Route::Relay}})) << describe(relay);
  Outputs lan = s.receive(lan_peer, Msg{Msg::Want{origin, 1}}, Route::Lan);
  EXPECT_EQ(lan, (Outputs{ServeOps{lan_peer, Route::Lan}})) << describe(lan);
  EXPECT_EQ(ranges_of(s, relay_peer), (std::vector<std::pair<std::string, int64_t>>{{origin, 5}}));

  // A sender already served is not woken again; its range only widens.
  Outputs again = s.receive(relay_peer, Msg{Msg::Want{origin, 2}}, Route::Relay);
  EXPECT_TRUE(again.empty()) << describe(again);
  // The lower start wins, 2 instead of 5, and the origin keeps a single range. It takes effect in
  // the same tick, unlike a Want for another origin.
  EXPECT_EQ(ranges_of(s, relay_peer), (std::vector<std::pair<std::string, int64_t>>{{origin, 2}}));

  // Too many distinct origins asked for: the sender's catch-up falls back
  // to a full rescan, which the user is told of.
  Outputs collapsed;
  // Together with `origin` above, this makes `kMaxRanges + 1` distinct origins, one past the
  // limit. `collapsed` keeps the outputs of the last Want, the one that tips it over.
  for (int i = 0; i < static_cast<int>(serve::kMaxRanges); ++i) {
    collapsed = s.receive(relay_peer, Msg{Msg::Want{numbered_device(i), 1}}, Route::Relay);
  }
  EXPECT_EQ(events_of(collapsed),
            std::vector<EngineEvent>{ev::ServeNotice{
                fmt::format("与 {} 的对账的补齐已降级为全量重扫(细粒度账超限)", relay_peer)}})
      << describe(collapsed);
}

TEST(EngineWant, AWantThatFindsNoRoomIsRefusedWithANotice) {
  EngineSpace s;
  fill_with_busy_targets(s);
  const std::string sender = device_id('P');
  // The Want is well formed, so the answer is a notice about serving and not a `MessageRefused`.
  Outputs outputs = s.receive(sender, Msg{Msg::Want{device_id('A'), 1}});
  EXPECT_EQ(outputs, Outputs{engine::event_output(ev::ServeNotice{fmt::format(
                         "与 {} 的对账的补齐请求被拒(同时对账的对端已达上限)", sender)})})
      << describe(outputs);
  // Nothing of the refused Want is kept; the sender is served only if it asks again once there is
  // room.
  EXPECT_EQ(ranges_of(s, sender), (std::vector<std::pair<std::string, int64_t>>{{"(none)", 0}}));
}

}  // namespace
}  // namespace quorvel::testing
