// Two and three devices of one space, each with its own sync engine, that
// change the space through the notebook's real operations while the router
// between them loses, repeats, holds back and reorders their sealed
// messages, links come and go, a device is cut off and engines restart.
// Once the network is quiet every device holds the same op log and the same
// rows, the engines moved every live image's bytes themselves, and no engine
// refused, froze or quarantined anything.
// A failing seed is printed; QUORVEL_CONVERGE_SEED=<seed> reruns it alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/engine_harness.h"
#include "support/item_operability.h"
#include "support/three_devices.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::testing {
namespace {

// The devices' spaces joined in a harness; the relay session of every
// device up.
struct Group {
  Group(size_t count, HarnessOptions options) : devices(count), harness(options) {
    for (size_t d = 0; d < count; ++d) {
      Device& dev = *devices.all[d];
      harness.add(std::string(1, dev.name), dev.space.conn, dev.space.clock);
    }
    for (size_t d = 0; d < count; ++d) harness.relay_up(d);
  }

  void change(size_t d, Rng& rng, const ChangeMix& mix) {
    random_local_change(devices, d, rng, mix);
    harness.local_ops_committed(d);
  }

  Devices devices;
  EngineHarness harness;
};

// Records the harness's failures with the last steps of the run.
bool harness_ok(const EngineHarness& h) {
  if (h.ok()) return true;
  ADD_FAILURE() << h.failure_text() << "last steps:\n" << h.trace_tail();
  return false;
}

// The engines brought every live image's bytes to every device: no device
// lacks any, no engine still wants or pulls one, and every device holds the
// same image rows, bytes included.
void expect_images_delivered(Group& g) {
  const char* kRows = "SELECT id, item_id, seq, mime, hex(data) FROM item_image ORDER BY id";
  std::vector<std::vector<std::string>> first;
  for (size_t d = 0; d < g.devices.all.size(); ++d) {
    Device& dev = *g.devices.all[d];
    const HarnessNode& n = g.harness.node(d);
    EXPECT_EQ(must(sync::engine::missing_blobs_where(dev.space.conn, std::nullopt)),
              std::set<std::string>{})
        << "device " << dev.name;
    EXPECT_TRUE(n.engine->missing_images.empty()) << "device " << dev.name;
    EXPECT_TRUE(n.engine->pulls.empty()) << "device " << dev.name;
    std::vector<std::vector<std::string>> rows;
    auto stmt = must(dev.space.conn.prepare(kRows));
    while (must(stmt.step())) {
      std::vector<std::string> row;
      for (int c = 0; c < 5; ++c) row.push_back(stmt.column_text(c));
      rows.push_back(std::move(row));
    }
    if (d == 0) {
      first = std::move(rows);
    } else {
      EXPECT_EQ(rows, first) << "image rows of device " << dev.name << " and A";
    }
  }
}

// No engine froze or quarantined an origin or tripped its breaker, in
// memory or in its database.
void expect_no_defences(Group& g) {
  for (size_t d = 0; d < g.harness.size(); ++d) {
    HarnessNode& n = g.harness.node(d);
    const auto poison = n.engine->poison_status();
    EXPECT_TRUE(poison.quarantined.empty()) << n.name;
    EXPECT_FALSE(poison.breaker.has_value()) << n.name << ": " << poison.breaker.value_or("");
    EXPECT_TRUE(n.engine->frozen.empty()) << n.name;
    EXPECT_EQ(must(n.conn->query_int("SELECT COUNT(*) FROM sync_quarantine")).value_or(-1), 0)
        << n.name;
    EXPECT_FALSE(must(n.conn->query_text(
                          "SELECT value FROM sync_meta WHERE key = 'poison_breaker'"))
                     .has_value())
        << n.name;
  }
}

// ---------------------------------------------------------------- property

struct SyncCase {
  const char* name;
  size_t devices;
  size_t rounds;
  size_t changes;  // at most, per device and round
  ChangeMix mix;
  HarnessFaults faults;
  bool lan = false;       // LAN links come and go, relay sessions too
  bool restarts = false;  // engines are rebuilt now and then
  std::vector<uint64_t> seeds;
  // Devices' clocks run apart by up to minutes, and a restart reopens the
  // device's space file and its clock from disk too.
  bool skewed = false;
};

struct RunTotals {
  HarnessStats stats;
  int64_t wants_sent = 0;
  int64_t stalls = 0;
  int64_t local_done = 0;
};

void add_stats(HarnessStats& total, const HarnessStats& s) {
  total.delivered += s.delivered;
  total.delivered_over_lan += s.delivered_over_lan;
  total.dropped += s.dropped;
  total.vanished += s.vanished;
  total.duplicated += s.duplicated;
  total.delayed += s.delayed;
  total.reordered += s.reordered;
  total.rollbacks += s.rollbacks;
  total.stale_frames += s.stale_frames;
  total.rebuilds += s.rebuilds;
  total.partitions += s.partitions;
  total.lan_leg_missing += s.lan_leg_missing;
  total.blob_jobs += s.blob_jobs;
  total.blob_chunks_delivered += s.blob_chunks_delivered;
  total.blob_jobs_finished += s.blob_jobs_finished;
  total.blob_jobs_abandoned += s.blob_jobs_abandoned;
}

// Something happens to the network or a device: a relay session ends or
// comes back, a LAN link comes up (again) or ends, a device is cut off or
// rejoins, an engine restarts.
void disturb(Group& g, Rng& rng, const SyncCase& c) {
  EngineHarness& h = g.harness;
  const size_t n = h.size();
  const size_t d = uniform(rng, n);
  const size_t other = (d + 1 + uniform(rng, n - 1)) % n;
  switch (uniform(rng, 6)) {
    case 0:
      if (!c.lan) break;
      if (h.node(d).relay_wanted) {
        h.relay_down(d);
      } else {
        h.relay_up(d);
      }
      break;
    case 1:
      if (c.lan) h.lan_up(d, other);
      break;
    case 2: {
      // Lost now, reported to the engines a tick later or at once; before
      // the report the device may still say Hello over the lost link.
      if (!c.lan) break;
      const bool late = chance(rng, 0.7);
      h.lan_down(d, other, late);
      const bool engine_counts_on_it =
          h.node(d).engine->route_up_generation(h.node(other).id, sync::engine::Route::Lan)
              .has_value();
      if (late && engine_counts_on_it && chance(rng, 0.5)) h.lan_hello(d, other);
      break;
    }
    case 3: {
      size_t cut = 0;
      for (size_t i = 0; i < n; ++i) cut += h.node(i).partitioned ? 1 : 0;
      if (h.node(d).partitioned) {
        h.heal(d);
      } else if (cut + 1 < n) {
        h.partition(d);
      }
      break;
    }
    default:
      if (c.restarts) h.rebuild(d);
      break;
  }
}

RunTotals run_case_seed(const SyncCase& c, uint64_t seed) {
  const bool failed_before = ::testing::Test::HasFailure();
  RunTotals totals;
  HarnessOptions options;
  options.seed = seed;
  options.faults = c.faults;
  Group g(c.devices, options);
  Rng rng(seed);
  EngineHarness& h = g.harness;
  if (c.skewed) {
    draw_skews(g.devices, rng);
    h.options.reopen_space = [&g](size_t d) { restart(*g.devices.all[d]); };
  }
  if (c.lan) {
    // C starts on LAN only, reached through B.
    h.lan_up(0, 1);
    if (c.devices > 2) {
      h.lan_up(1, 2);
      h.relay_down(2);
    }
  }
  for (size_t round = 0; round < c.rounds && h.ok(); ++round) {
    if (c.skewed) advance_skewed_time(g.devices, rng);
    if (chance(rng, 0.6)) disturb(g, rng, c);
    for (size_t d = 0; d < c.devices && h.ok(); ++d) {
      const size_t count = uniform(rng, c.changes + 1);
      for (size_t i = 0; i < count && h.ok(); ++i) {
        g.change(d, rng, c.mix);
        if (chance(rng, 0.2)) h.tick();
      }
    }
    h.run_ticks(1 + uniform(rng, 6));
  }
  if (!harness_ok(h)) return totals;
  h.settle();
  if (!harness_ok(h)) return totals;

  expect_images_delivered(g);
  expect_converged(g.devices);
  if (c.mix.images) expect_images_at_effective_numbers(g.devices);
  expect_no_defences(g);
  // Whatever mix of fields they agreed on, the user can still act on it.
  if (!::testing::Test::HasFailure()) {
    for (auto& d : g.devices.all) {
      expect_items_operable(d->space.conn, d->space.clock, std::string(1, d->name));
    }
  }

  totals.stats = h.stats;
  totals.local_done = g.devices.stats.local_done;
  for (size_t d = 0; d < h.size(); ++d) {
    totals.wants_sent += h.node(d).sent["Want"];
    totals.stalls += h.node(d).events["OriginStalled"];
  }
  if (!failed_before && ::testing::Test::HasFailure()) {
    ADD_FAILURE() << "last steps:\n" << h.trace_tail();
  }
  return totals;
}

// One seed alone need not meet every case the fixed list meets.
bool rerunning_one_seed() { return !converge_seeds({}).empty(); }

TEST(EngineSyncTest, DevicesConvergeThroughALossyRouterWithLinksRestartsAndPartitions) {
  HarnessFaults lossy;
  lossy.drop = 0.1;
  lossy.vanish = 0.08;
  lossy.duplicate = 0.1;
  lossy.delay = 0.15;
  lossy.reorder = 0.3;
  const SyncCase cases[] = {
      {"two devices over the relay", 2, 20, 6, ChangeMix{false}, lossy, false, true,
       {1, 2, 3, 4, 5, 6}},
      {"three devices over the relay and LAN", 3, 20, 5, ChangeMix{false}, lossy, true, true,
       {11, 12, 13, 14, 15, 16, 17, 18}},
      // The engines move the images' bytes through the same faults.
      {"three devices with images", 3, 16, 5, ChangeMix{true}, lossy, true, true,
       {21, 22, 23, 24, 25, 26}},
      {"three skewed devices whose restarts reopen their spaces", 3, 20, 5, ChangeMix{false},
       lossy, true, true, {41, 42, 43}, true},
      {"three skewed devices whose restarts reopen their spaces, with images", 3, 16, 5,
       ChangeMix{true}, lossy, true, true, {44, 45, 46, 47, 60}, true},
  };
  // A send over a LAN leg the router has just lost is rare (op ids are
  // random, so a seed does not fix a run): the LAN cases together must meet
  // it, not each of them. Pulls go to a device heard holding the image the
  // moment the last one ends, so the cases with images waste few pulls over
  // legs about to go.
  int64_t lan_leg_missing = 0;
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTotals total;
    for (uint64_t seed : converge_seeds(c.seeds)) {
      SCOPED_TRACE(fmt::format("seed {} (rerun alone with QUORVEL_CONVERGE_SEED={})", seed, seed));
      RunTotals t = run_case_seed(c, seed);
      if (::testing::Test::HasFailure()) return;
      add_stats(total.stats, t.stats);
      total.wants_sent += t.wants_sent;
      total.stalls += t.stalls;
      total.local_done += t.local_done;
    }
    if (rerunning_one_seed()) continue;
    // The runs must have met what they are about: every fault, gaps asked
    // for, frames that brought nothing new, ops that waited for another
    // origin's, restarts and partitions.
    EXPECT_GT(total.local_done, 50);
    EXPECT_GT(total.stats.dropped, 0);
    EXPECT_GT(total.stats.vanished, 0);
    EXPECT_GT(total.stats.duplicated, 0);
    EXPECT_GT(total.stats.delayed, 0);
    EXPECT_GT(total.stats.reordered, 0);
    EXPECT_GT(total.stats.rollbacks, 0);
    EXPECT_GT(total.stats.stale_frames, 0);
    EXPECT_GT(total.wants_sent, 0);
    EXPECT_GT(total.stats.rebuilds, 0);
    EXPECT_GT(total.stats.partitions, 0);
    if (c.devices > 2) {
      EXPECT_GT(total.stalls, 0);
    }
    if (c.lan) {
      EXPECT_GT(total.stats.delivered_over_lan, 0);
      lan_leg_missing += total.stats.lan_leg_missing;
    }
    if (c.mix.images) {
      // Images went device to device, and some of their serving met a
      // lost leg or chunk.
      EXPECT_GT(total.stats.blob_jobs_finished, 0);
      EXPECT_GT(total.stats.blob_chunks_delivered, 0);
      EXPECT_GT(total.stats.blob_jobs_abandoned, 0);
    }
  }
  if (!rerunning_one_seed()) {
    EXPECT_GT(lan_leg_missing, 0);
  }
}

// ---------------------------------------------------------------- catch-up

// What one device sent and received so far, by message variant.
struct Counters {
  std::map<std::string, int64_t> sent_by_variant;
  std::map<std::string, int64_t> received_by_variant;
  int64_t directed_ops_frames = 0;
  int64_t broadcast_ops_frames = 0;

  int64_t sent(const std::string& variant) const { return at(sent_by_variant, variant); }
  int64_t received(const std::string& variant) const { return at(received_by_variant, variant); }
  static int64_t at(const std::map<std::string, int64_t>& m, const std::string& key) {
    auto found = m.find(key);
    return found == m.end() ? 0 : found->second;
  }
};

Counters counters(const HarnessNode& n) {
  return {n.sent, n.received, n.directed_ops_frames, n.broadcast_ops_frames};
}

// C is cut off while A and B go on changing the space (and C changes its
// own copy). When C comes back, no Hello round runs: C's own Hello, sent as
// its relay session comes up, is all its peers get, and the reconcile plans
// they serve from its watermarks bring C every op it lacks, without C
// asking for any origin. C's new ops reach A and B by its outbound step.
TEST(EngineSyncTest, AnOfflineDeviceCatchesUpThroughItsOwnHelloAlone) {
  for (uint64_t seed : converge_seeds({31, 32, 33})) {
    SCOPED_TRACE(fmt::format("seed {} (rerun alone with QUORVEL_CONVERGE_SEED={})", seed, seed));
    HarnessOptions options;
    options.seed = seed;
    Group g(3, options);
    Rng rng(seed);
    EngineHarness& h = g.harness;
    const size_t a = 0, b = 1, c = 2;
    const ChangeMix mix{false};
    for (size_t i = 0; i < 10; ++i) {
      for (size_t d : {a, b, c}) g.change(d, rng, mix);
      h.tick();
    }
    ASSERT_TRUE(h.settle()) << h.failure_text();

    h.partition(c);
    for (size_t round = 0; round < 8; ++round) {
      for (size_t i = 0; i < 8; ++i) g.change(round % 2 == 0 ? a : b, rng, mix);
      g.change(c, rng, mix);
      h.run_ticks(3);
    }
    ASSERT_TRUE(harness_ok(h));
    ASSERT_EQ(op_set(g.devices.all[a]->space.conn), op_set(g.devices.all[b]->space.conn));
    ASSERT_NE(op_set(g.devices.all[a]->space.conn), op_set(g.devices.all[c]->space.conn));

    h.options.hello_every = 0;
    const Counters before_a = counters(h.node(a)), before_b = counters(h.node(b)),
                   before_c = counters(h.node(c));
    h.heal(c);
    h.run_ticks(12);
    ASSERT_TRUE(harness_ok(h));
    EXPECT_TRUE(h.quiet());

    expect_converged(g.devices);
    expect_no_defences(g);
    const Counters now_a = counters(h.node(a)), now_b = counters(h.node(b)),
                   now_c = counters(h.node(c));
    // One Hello, to each peer, and nothing asked for.
    EXPECT_EQ(now_c.sent("Hello") - before_c.sent("Hello"), 2);
    EXPECT_EQ(now_c.sent("Want"), before_c.sent("Want"));
    EXPECT_EQ(now_c.received("Hello"), before_c.received("Hello"));
    EXPECT_EQ(now_a.sent("Hello"), before_a.sent("Hello"));
    EXPECT_EQ(now_b.sent("Hello"), before_b.sent("Hello"));
    // What C missed came as frames served to C itself.
    EXPECT_GT(now_c.directed_ops_frames, before_c.directed_ops_frames);
    EXPECT_EQ(now_c.broadcast_ops_frames, before_c.broadcast_ops_frames);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << h.trace_tail();
      return;
    }
  }
}

// ---------------------------------------------------------------- restarts

// A receiver whose engine holds ops ahead of a gap restarts: its buffer is
// gone, and what comes after it (frames still on the way, answers to its
// old and new requests, a restarted sender that offers all its ops again)
// brings many ops it already applied; none of them is applied again (the
// harness fails any frame of such ops that produces an event) and none is
// missed.
TEST(EngineSyncTest, RebuiltEnginesResumeWithoutApplyingAnyOpTwice) {
  for (uint64_t seed : converge_seeds({41, 42, 43})) {
    SCOPED_TRACE(fmt::format("seed {} (rerun alone with QUORVEL_CONVERGE_SEED={})", seed, seed));
    HarnessOptions options;
    options.seed = seed;
    options.faults.vanish = 0.25;
    options.faults.duplicate = 0.2;
    options.faults.delay = 0.3;
    options.faults.reorder = 0.3;
    Group g(3, options);
    Rng rng(seed);
    EngineHarness& h = g.harness;
    const size_t a = 0, b = 1;
    const ChangeMix mix{false};

    bool receiver_rebuilt_with_buffer = false;
    bool sender_rebuilt_mid_stream = false;
    int64_t stale_at_rebuild = 0;
    for (size_t step = 0; step < 400 && h.ok(); ++step) {
      g.change(a, rng, mix);
      if (chance(rng, 0.3)) g.change(2, rng, mix);
      h.tick();
      if (!receiver_rebuilt_with_buffer && !h.node(b).engine->slots.empty()) {
        h.rebuild(b);
        receiver_rebuilt_with_buffer = true;
        stale_at_rebuild = h.node(b).stale_ops_frames;
      } else if (receiver_rebuilt_with_buffer && !sender_rebuilt_mid_stream && !h.quiet()) {
        // Its record of what the relay acknowledged was lost with it, so
        // the restarted sender offers every op of its own again, and the
        // rebuilt receiver meets ops it applied before.
        h.node(a).relay_acked_seq = 0;
        h.rebuild(a);
        sender_rebuilt_mid_stream = true;
      }
      if (receiver_rebuilt_with_buffer && sender_rebuilt_mid_stream && step > 60) break;
    }
    ASSERT_TRUE(harness_ok(h));
    ASSERT_TRUE(receiver_rebuilt_with_buffer) << "the receiver never buffered ops past a gap";
    ASSERT_TRUE(sender_rebuilt_mid_stream);
    h.settle();
    ASSERT_TRUE(harness_ok(h));
    expect_converged(g.devices);
    expect_no_defences(g);
    // The rebuilt receiver did meet ops it had applied before.
    EXPECT_GT(h.node(b).stale_ops_frames, stale_at_rebuild);
    for (size_t d = 0; d < h.size(); ++d) {
      EXPECT_TRUE(h.node(d).engine->slots.empty()) << h.node(d).name;
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
