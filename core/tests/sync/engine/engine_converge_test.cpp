// Convergence through the sync engine: a fresh device whose engine gets
// every op of two or three devices that changed one space apart, through
// the notebook's real operations, as op frames that are shuffled, sent
// again, cut at random and partly lost, and whose gap requests are answered
// from the senders' logs as peers would answer them, ends with the senders'
// op log and rows. An op id reused with other content freezes its origin
// and leaves the other origins converging.
// A failing seed is printed; QUORVEL_CONVERGE_SEED=<seed> reruns it alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "replay/apply.h"
#include "replay/image_bytes.h"
#include "support/remote_ops.h"
#include "support/item_operability.h"
#include "support/three_devices.h"
#include "sync/boot/battery.h"
#include "sync/engine/engine_space.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::testing {
namespace {

using engine::Outputs;
using OpsByOrigin = std::map<std::string, std::vector<replay::RemoteOp>>;

std::string origin_of(const replay::RemoteOp& op) { return op.hlc.substr(23); }

// Every op of the log per origin, in origin_seq order: what a device that
// holds this log serves of each origin.
OpsByOrigin ops_by_origin(db::Connection& conn) {
  OpsByOrigin out;
  for (auto& op : logged_remote_ops(conn)) out[origin_of(op)].push_back(std::move(op));
  for (auto& [origin, ops] : out) {
    std::sort(ops.begin(), ops.end(),
              [](const auto& a, const auto& b) { return a.origin_seq < b.origin_seq; });
  }
  return out;
}

// ---------------------------------------------------------------- senders

struct SourcePlan {
  size_t rounds = 0;
  size_t changes_per_device = 0;  // per round
  ChangeMix mix;
  bool skewed = false;  // the senders' clocks run apart and they restart between exchanges
};

// Rounds of local changes on the `changing` devices, each ended by a
// partial or a full exchange among all devices (so that one origin's ops
// build on another's rows), then exchanges until nothing moves. False after
// a recorded failure.
bool make_changes(Devices& devices, Rng& rng, const SourcePlan& plan,
                  const std::vector<size_t>& changing) {
  if (plan.skewed) draw_skews(devices, rng);
  for (size_t round = 0; round < plan.rounds; ++round) {
    if (plan.skewed) {
      restart_some(devices, rng, 0.2);
      advance_skewed_time(devices, rng);
    }
    for (size_t d : changing) {
      for (size_t i = 0; i < plan.changes_per_device; ++i) {
        random_local_change(devices, d, rng, plan.mix);
      }
    }
    if (!exchange(devices, rng, chance(rng, 0.6) ? Reach::Partial : Reach::Full)) return false;
  }
  return settle(devices, rng);
}

struct Frame {
  std::string from;  // the device that sends it
  std::string origin;
  std::vector<replay::RemoteOp> ops;
};

// One origin's ops (in origin_seq order) cut into consecutive frames of 1
// to 500 ops: many of a few ops, some of a few dozen, a few long.
std::vector<Frame> cut_into_frames(const std::string& from, const std::string& origin,
                                   std::span<const replay::RemoteOp> ops, Rng& rng) {
  std::discrete_distribution<size_t> kind({10, 6, 1});
  static constexpr size_t kLongest[] = {3, 40, engine::kMaxFrameOps};
  std::vector<Frame> frames;
  for (size_t at = 0; at < ops.size();) {
    size_t n = std::min(ops.size() - at, 1 + uniform(rng, kLongest[kind(rng)]));
    frames.push_back(Frame{from, origin, {ops.begin() + at, ops.begin() + at + n}});
    at += n;
  }
  return frames;
}

// Puts `frames` among those under way at random places, keeping their own
// order, as one peer's stream mixes with the others'.
void interleave(std::deque<Frame>& queue, std::vector<Frame> frames, Rng& rng) {
  std::vector<size_t> at;
  for (size_t i = 0; i < frames.size(); ++i) at.push_back(uniform(rng, queue.size() + 1));
  std::sort(at.begin(), at.end());
  std::deque<Frame> merged;
  size_t next = 0;
  for (size_t i = 0; i <= queue.size(); ++i) {
    while (next < at.size() && at[next] == i) merged.push_back(std::move(frames[next++]));
    if (i < queue.size()) merged.push_back(std::move(queue[i]));
  }
  queue = std::move(merged);
}

// One origin the senders treat apart.
struct Special {
  std::string origin;        // none: no origin is
  int64_t withheld_seq = 0;  // its op never sent unasked
  bool lossless = false;     // its other frames all arrive
};

// What the senders send unasked: each of them cuts every origin's ops into
// frames of its own; each frame is lost with probability `loss` or now and
// then sent twice, and all arrive shuffled. A frame with an origin's last
// op arrives at least once: the newest ops of an origin are announced by
// Hellos, which this engine does not handle yet, and a lost tail would go
// unnoticed without them.
std::deque<Frame> unasked_frames(Devices& senders, const OpsByOrigin& logged, Rng& rng, double loss,
                                 const Special& special = {}) {
  std::vector<Frame> out;
  for (const auto& [origin, ops] : logged) {
    std::vector<std::span<const replay::RemoteOp>> runs{ops};
    const bool is_special = origin == special.origin;
    if (is_special) {
      auto at = std::find_if(ops.begin(), ops.end(),
                             [&](const auto& op) { return op.origin_seq == special.withheld_seq; });
      runs = {{ops.begin(), at}, {at + 1, ops.end()}};
    }
    bool tail_sent = false;
    std::optional<Frame> tail;
    for (auto& sender : senders.all) {
      for (const auto& run : runs) {
        for (Frame& frame : cut_into_frames(sender->id, origin, run, rng)) {
          const bool is_tail = frame.ops.back().origin_seq == ops.back().origin_seq;
          if (is_tail) tail = frame;
          if (!(is_special && special.lossless) && chance(rng, loss)) continue;
          tail_sent = tail_sent || is_tail;
          if (chance(rng, 0.15)) out.push_back(frame);
          out.push_back(std::move(frame));
        }
      }
    }
    if (!tail_sent && tail) out.push_back(std::move(*tail));
  }
  std::shuffle(out.begin(), out.end(), rng);
  return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
}

// ---------------------------------------------------------------- receiver

struct FeedStats {
  int64_t frames = 0;
  int64_t stale = 0;    // frames whose every op was applied before
  int64_t wants = 0;    // gap wants the engine sent
  int64_t answers = 0;  // streams that answered them
  int64_t answer_frames_lost = 0;
  int64_t stalls = 0;        // OriginStalled events
  int64_t bytes_handed = 0;  // images whose bytes came after the ops
};

// Hands frames to the receiver's engine, front of the queue first, and
// answers every Want the engine sends: every sender gets it, some of them
// answer, each with the ops of the origin from from_seq on, cut its own
// way, among the frames still under way. Answers for `slow_origin` come
// only once nothing else is under way. Ends when nothing is.
struct Feed {
  Feed(EngineSpace& receiver, Devices& senders_, const OpsByOrigin& logged_, Rng& rng_,
       std::deque<Frame> unasked)
      : rx(receiver), senders(senders_), logged(logged_), rng(rng_), queue(std::move(unasked)) {}

  EngineSpace& rx;
  Devices& senders;
  const OpsByOrigin& logged;
  Rng& rng;
  std::deque<Frame> queue;
  double answer_loss = 0;  // for each frame of an answer
  std::string slow_origin;
  std::deque<Frame> late;  // the answers for slow_origin
  // Runs after each delivery with its frame and outputs.
  std::function<void(const Frame&, const Outputs&)> after_each;
  // Runs once, when only the late answers are left (before them).
  std::function<void()> when_idle;
  FeedStats stats;
  std::vector<engine::event::OriginFrozen> frozen;
  std::vector<std::string> alarms;  // refusals, quarantines, the breaker, skew

  void run() {
    for (size_t budget = 200'000;; --budget) {
      if (budget == 0) {
        ADD_FAILURE() << "the deliveries never end";
        return;
      }
      if (queue.empty()) {
        if (late.empty()) return;
        if (when_idle) {
          auto idle = std::exchange(when_idle, nullptr);
          idle();
        }
        if (queue.empty()) queue = std::exchange(late, {});
        continue;
      }
      Frame frame = std::move(queue.front());
      queue.pop_front();
      const bool was_frozen = rx.engine.frozen.contains(frame.origin);
      const bool stale = frame.ops.back().origin_seq <= rx.watermark_of(frame.origin);
      const int64_t logged_before = rx.op_count();
      Outputs outputs = rx.frame(frame.from, frame.origin, frame.ops);
      ++stats.frames;
      if (stale) ++stats.stale;
      if (stale || was_frozen) {
        // Ops applied before, and any op of a frozen origin, move nothing
        // and say nothing.
        EXPECT_TRUE(outputs.empty())
            << "a frame of " << frame.origin << " up to seq " << frame.ops.back().origin_seq
            << (stale ? " (applied before)" : " (frozen origin)") << ":\n"
            << describe(outputs);
        EXPECT_EQ(rx.op_count(), logged_before);
      }
      for (const auto& event : events_of(outputs)) note(event);
      for (const auto& want : wants_of(outputs)) answer(want);
      if (after_each) after_each(frame, outputs);
      if (::testing::Test::HasFailure()) return;
    }
  }

  void note(const engine::EngineEvent& event) {
    namespace ev = engine::event;
    if (std::holds_alternative<ev::OriginStalled>(event)) {
      ++stats.stalls;
    } else if (const auto* f = std::get_if<ev::OriginFrozen>(&event)) {
      frozen.push_back(*f);
    } else if (!std::holds_alternative<ev::SpaceChanged>(event) &&
               !std::holds_alternative<ev::ImagesRenumbered>(event)) {
      alarms.push_back(event_line(event));
    }
  }

  void answer(const BroadcastWant& want) {
    ++stats.wants;
    // A gap want asks from the first op the receiver lacks.
    EXPECT_EQ(want.from_seq, rx.watermark_of(want.origin) + 1) << "want for " << want.origin;
    auto found = logged.find(want.origin);
    if (found == logged.end()) {
      ADD_FAILURE() << "a want for " << want.origin << ", which no sender knows";
      return;
    }
    const auto& ops = found->second;
    auto from = std::find_if(ops.begin(), ops.end(),
                             [&](const auto& op) { return op.origin_seq >= want.from_seq; });
    EXPECT_TRUE(from != ops.end()) << "a want past the last op of " << want.origin;
    std::vector<size_t> answering;
    for (size_t s = 0; s < senders.all.size(); ++s) {
      if (chance(rng, 0.5)) answering.push_back(s);
    }
    if (answering.empty()) answering.push_back(uniform(rng, senders.all.size()));
    for (size_t s : answering) {
      ++stats.answers;
      std::vector<Frame> frames = cut_into_frames(
          senders.all[s]->id, want.origin, std::span<const replay::RemoteOp>(from, ops.end()), rng);
      // Frames inside an answer may be lost too: the ops after a lost one
      // open a new gap, asked for from its own start. The first and the
      // last frame arrive: without the first the gap the want was for
      // stays, and it is asked for once; without the last the tail would
      // go unnoticed.
      std::vector<Frame> sent;
      for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && i + 1 < frames.size() && chance(rng, answer_loss)) {
          ++stats.answer_frames_lost;
          continue;
        }
        sent.push_back(std::move(frames[i]));
      }
      interleave(want.origin == slow_origin ? late : queue, std::move(sent), rng);
    }
  }
};

// ---------------------------------------------------------------- checks

void expect_same_lines(const std::string& what, const std::vector<std::string>& want,
                       const std::vector<std::string>& got) {
  if (want == got) return;
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::string text;
  for (size_t i = 0; i < missing.size() && i < 15; ++i) text += "  missing: " + missing[i] + "\n";
  for (size_t i = 0; i < extra.size() && i < 15; ++i) text += "  extra:   " + extra[i] + "\n";
  ADD_FAILURE() << what << " differs from the senders' (" << missing.size() << " missing, "
                << extra.size() << " extra)\n"
                << text;
}

void expect_same_rows(const Snapshot& want, const Snapshot& got) {
  for (const auto& [table, lines] : want) {
    auto theirs = got.find(table);
    expect_same_lines("table " + table, lines,
                      theirs == got.end() ? std::vector<std::string>{} : theirs->second);
  }
}

// Nothing buffered, nothing parked, no breaker, and tables that are exactly
// what the op log implies.
void expect_settled_and_sound(EngineSpace& rx) {
  EXPECT_TRUE(rx.engine.slots.empty()) << rx.engine.slots.size() << " origins still buffered";
  EXPECT_TRUE(rx.engine.quarantined.empty());
  EXPECT_EQ(must(rx.space.conn.query_int("SELECT COUNT(*) FROM sync_quarantine")).value_or(-1), 0);
  EXPECT_FALSE(rx.engine.breaker.has_value());
  auto audited = sync::boot::strict_battery(rx.space.conn);
  EXPECT_TRUE(audited.ok()) << "strict battery: " << audited.error().message;
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The engine does not fetch image bytes yet: they are handed over after the
// ops, from a sender that holds them, as replay's own convergence does.
int64_t hand_over_bytes(EngineSpace& rx, db::Connection& sender) {
  int64_t handed = 0;
  for (const auto& image_id : must(engine::missing_blobs_where(rx.space.conn, std::nullopt))) {
    auto stmt = must(sender.prepare("SELECT data FROM item_image WHERE id = ?1"));
    must_ok(stmt.bind(1, image_id));
    if (!must(stmt.step())) {
      ADD_FAILURE() << "no sender holds the bytes of live image " << image_id;
      continue;
    }
    std::vector<unsigned char> data = stmt.column_blob(0);
    auto stored = must(replay::apply_image_bytes(
        rx.space.conn, image_id, std::span<const uint8_t>(data.data(), data.size())));
    EXPECT_EQ(stored.kind, replay::BytesOutcomeKind::Stored) << "bytes of " << image_id;
    ++handed;
  }
  return handed;
}

// Durability is not under test and every applied op is a commit.
void unsynced(EngineSpace& rx) { must_ok(rx.space.conn.exec("PRAGMA synchronous = OFF")); }

// ---------------------------------------------------------------- tests

struct ConvergeCase {
  const char* name;
  size_t devices;
  SourcePlan plan;
  std::vector<uint64_t> seeds;
};

// One seed alone need not meet every case the fixed list meets.
bool rerunning_one_seed() { return !converge_seeds({}).empty(); }

TEST(EngineConvergeTest, AFreshDeviceGetsEveryOpThroughShuffledLossyFramesAndEndsLikeTheSenders) {
  const ConvergeCase cases[] = {
      // Origins of more than 500 ops, so that long frames and answers are
      // cut at the frame limit.
      {"two devices", 2, {10, 50, ChangeMix{false}}, {1, 2}},
      {"three devices", 3, {8, 20, ChangeMix{false}}, {5, 6, 7, 8}},
      {"three devices with images", 3, {8, 20, ChangeMix{true}}, {11, 12, 13, 14}},
      // Senders whose clocks run apart by up to minutes and that restart
      // between their exchanges.
      {"three skewed devices that restart", 3, {6, 15, ChangeMix{false}, true}, {21, 22}},
      {"three skewed devices that restart, with images", 3, {6, 15, ChangeMix{true}, true},
       {23, 24}},
  };
  for (const ConvergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeedStats total;
    for (uint64_t seed : converge_seeds(c.seeds)) {
      SCOPED_TRACE(fmt::format("seed {} (rerun alone with QUORVEL_CONVERGE_SEED={})", seed, seed));
      Devices senders(c.devices);
      Rng rng(seed);
      std::vector<size_t> everyone(c.devices);
      for (size_t d = 0; d < c.devices; ++d) everyone[d] = d;
      ASSERT_TRUE(make_changes(senders, rng, c.plan, everyone));
      db::Connection& reference = senders.all[0]->space.conn;
      const OpsByOrigin logged = ops_by_origin(reference);
      ASSERT_EQ(logged.size(), c.devices);

      // Two receivers per seed: one that loses a little, one that loses much.
      for (double loss : {0.1, 0.5}) {
        SCOPED_TRACE(fmt::format("loss {}", loss));
        EngineSpace rx;
        unsynced(rx);
        Feed feed(rx, senders, logged, rng, unasked_frames(senders, logged, rng, loss));
        feed.answer_loss = loss / 2;
        feed.run();
        if (::testing::Test::HasFailure()) return;
        EXPECT_TRUE(feed.frozen.empty()) << event_line(feed.frozen.front());
        EXPECT_TRUE(feed.alarms.empty()) << join(feed.alarms);
        EXPECT_TRUE(rx.engine.frozen.empty());
        for (const auto& [origin, ops] : logged) {
          EXPECT_EQ(rx.watermark_of(origin), ops.back().origin_seq) << "origin " << origin;
        }
        // The engine's own account of the images still waiting for bytes,
        // kept op by op, is what the log and the rows say.
        EXPECT_EQ(rx.engine.missing_images,
                  must(engine::missing_blobs_where(rx.space.conn, std::nullopt)));
        total.bytes_handed += hand_over_bytes(rx, reference);

        expect_same_lines("the op log", op_set(reference), op_set(rx.space.conn));
        expect_same_rows(synced_projection(reference), synced_projection(rx.space.conn));
        expect_settled_and_sound(rx);
        if (!::testing::Test::HasFailure()) {
          expect_items_operable(rx.space.conn, rx.space.clock, "receiver");
        }

        total.frames += feed.stats.frames;
        total.stale += feed.stats.stale;
        total.wants += feed.stats.wants;
        total.answers += feed.stats.answers;
        total.answer_frames_lost += feed.stats.answer_frames_lost;
        total.stalls += feed.stats.stalls;
        if (::testing::Test::HasFailure()) return;
      }
    }
    if (rerunning_one_seed()) continue;
    // The runs must have met what they are about: gaps asked for, answers
    // that came twice or opened gaps of their own, frames that brought
    // nothing new, and ops that waited for another origin's.
    EXPECT_GT(total.wants, 0);
    EXPECT_GT(total.answers, total.wants);
    EXPECT_GT(total.answer_frames_lost, 0);
    EXPECT_GT(total.stale, 0);
    EXPECT_GT(total.stalls, 0);
    if (c.plan.mix.images) {
      EXPECT_GT(total.bytes_handed, 0);
    }
  }
}

// Replays the ops through replay alone, each origin in origin_seq order and
// an op that waits for another origin's row retried after progress: the
// state a receiver of exactly these ops must reach.
void replay_in_origin_order(TestSpace& space, std::vector<std::deque<replay::RemoteOp>> queues) {
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& q : queues) {
      while (!q.empty()) {
        auto applied = replay::apply_remote_op(space.conn, space.clock, q.front());
        if (!applied) {
          ASSERT_EQ(applied.error().error_class, replay::OpErrorClass::MissingDependency)
              << applied.error().message;
          break;
        }
        q.pop_front();
        progress = true;
      }
    }
  }
  for (const auto& q : queues) EXPECT_TRUE(q.empty()) << "an op never applied in the reference";
}

// A frame of a few of the origin's ops in which `genuine`, one that waits in
// the receiver's buffer, comes again under its op id with other content.
Frame forged_frame(Devices& senders, Rng& rng, const std::vector<replay::RemoteOp>& ops,
                   const replay::RemoteOp& genuine) {
  auto at = std::find_if(ops.begin(), ops.end(),
                         [&](const auto& op) { return op.origin_seq == genuine.origin_seq; });
  const auto index = static_cast<size_t>(at - ops.begin());
  const size_t first = index - std::min(index, uniform(rng, 4));
  const size_t last = std::min(ops.size(), index + 1 + uniform(rng, 4));
  Frame forged{senders.all[1 + uniform(rng, senders.all.size() - 1)]->id,
               origin_of(genuine),
               {ops.begin() + static_cast<std::ptrdiff_t>(first),
                ops.begin() + static_cast<std::ptrdiff_t>(last)}};
  forged.ops[index - first].payload["content"] = "伪造的正文";
  return forged;
}

TEST(EngineConvergeTest, AnOpIdReusedWithOtherContentFreezesItsOriginWhileTheOthersConverge) {
  struct Case {
    const char* name;
    // Early: the forgery comes the first moment ops of A wait, mostly
    // before any of A is applied. Late: A's frames all arrive but one and
    // the answers for it are slow, so that A is applied up to that op when
    // the forgery of a later one comes.
    bool late;
  };
  for (uint64_t seed : converge_seeds({31, 32, 33})) {
    SCOPED_TRACE(fmt::format("seed {} (rerun alone with QUORVEL_CONVERGE_SEED={})", seed, seed));
    Devices senders(3);
    Rng rng(seed);
    // B and C change the space while A only receives; then A changes it on
    // top of their rows. Nothing of B and C depends on A, so with A frozen
    // they can still be applied whole.
    ASSERT_TRUE(make_changes(senders, rng, {4, 10, ChangeMix{false}}, {1, 2}));
    ASSERT_TRUE(make_changes(senders, rng, {2, 12, ChangeMix{false}}, {0}));
    const OpsByOrigin logged = ops_by_origin(senders.all[1]->space.conn);
    const std::string& a = senders.all[0]->id;
    ASSERT_EQ(logged.size(), 3u);
    const auto& a_ops = logged.at(a);
    ASSERT_GE(a_ops.size(), 3u);

    for (const Case& c : {Case{"early", false}, Case{"late", true}}) {
      SCOPED_TRACE(c.name);
      // One op of A, neither its first nor its last, is never sent unasked.
      const int64_t withheld = a_ops[1 + uniform(rng, a_ops.size() - 2)].origin_seq;
      EngineSpace rx;
      unsynced(rx);
      Feed feed(rx, senders, logged, rng,
                unasked_frames(senders, logged, rng, 0.3, {a, withheld, c.late}));
      feed.answer_loss = 0.15;
      std::optional<int64_t> forged_at;  // A's watermark when the forgery came
      std::string forged_op;
      auto forge = [&] {
        const auto& pending = rx.engine.slots.at(a).pending;
        auto genuine = pending.begin();
        std::advance(genuine, static_cast<std::ptrdiff_t>(uniform(rng, pending.size())));
        forged_at = rx.watermark_of(a);
        forged_op = genuine->second.op.op_id;
        feed.queue.push_front(forged_frame(senders, rng, a_ops, genuine->second.op));
      };
      if (c.late) {
        feed.slow_origin = a;
        feed.when_idle = [&] {
          // Everything but the slow answers has come: A waits for its
          // withheld op, everything before it applied.
          ASSERT_EQ(rx.watermark_of(a), withheld - 1);
          forge();
        };
      } else {
        feed.after_each = [&](const Frame&, const Outputs&) {
          auto slot = rx.engine.slots.find(a);
          if (!forged_at && slot != rx.engine.slots.end() && !slot->second.pending.empty()) {
            forge();
          }
        };
      }
      feed.run();
      if (::testing::Test::HasFailure()) return;

      ASSERT_TRUE(forged_at.has_value()) << "ops of A never waited";
      ASSERT_EQ(feed.frozen.size(), 1u) << "OriginFrozen events";
      EXPECT_EQ(feed.frozen[0].origin, a);
      EXPECT_NE(feed.frozen[0].reason.find(forged_op), std::string::npos) << feed.frozen[0].reason;
      EXPECT_EQ(rx.engine.frozen.size(), 1u);
      EXPECT_TRUE(rx.engine.frozen.contains(a));
      EXPECT_TRUE(feed.alarms.empty()) << join(feed.alarms);
      // Nothing of A was applied after the forgery, although the rest of A
      // came, unasked and in answer to the wants.
      EXPECT_EQ(rx.watermark_of(a), *forged_at);
      for (const auto& [origin, ops] : logged) {
        if (origin != a) {
          EXPECT_EQ(rx.watermark_of(origin), ops.back().origin_seq) << origin;
        }
      }

      // The receiver holds exactly B's and C's ops and A's applied before the
      // forgery, and the rows they make.
      TestSpace expected;
      std::vector<std::deque<replay::RemoteOp>> queues;
      for (const auto& [origin, ops] : logged) {
        std::deque<replay::RemoteOp> q;
        for (const auto& op : ops) {
          if (origin != a || op.origin_seq <= *forged_at) q.push_back(op);
        }
        queues.push_back(std::move(q));
      }
      replay_in_origin_order(expected, std::move(queues));
      expect_same_lines("the op log", op_set(expected.conn), op_set(rx.space.conn));
      expect_same_rows(synced_projection(expected.conn), synced_projection(rx.space.conn));
      expect_settled_and_sound(rx);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
