// Compaction of spaces made by the notebook's own operations at random
// (images included): the new log belongs to the new device alone, lies
// above every old stamp, and states the space completely: replayed into an
// empty space, it rebuilds the same rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

#include "epoch/account_fixture.h"
#include "epoch/compact.h"
#include "replay/apply.h"
#include "replay/image_bytes.h"
#include "support/remote_ops.h"
#include "support/test_space.h"
#include "support/three_devices.h"
#include "sync/boot/battery.h"

namespace quorvel::epoch {
namespace {

using testing::must;

struct PropertyRun {
  uint64_t seed;
  int changes;
  bool images;  // the image mix (attaching and removing images, fewer other kinds)
  bool configured;
  size_t devices = 1;  // more than one: the space compacted has taken in the others' ops
  bool skewed = false;  // devices' clocks run apart and devices restart between exchanges
};

std::string describe(const PropertyRun& run) {
  return fmt::format("seed {} ({} changes{} on {} device(s){}, {})", run.seed, run.changes,
                     run.images ? " with images" : "", run.devices,
                     run.skewed ? " with skewed clocks and restarts" : "",
                     run.configured ? "configured" : "unconfigured");
}

// Replays the compacted log into a fresh space the way a peer receives it:
// every op in log order, then every image's bytes.
void replay_into(testing::TestSpace& fresh, testing::TestSpace& compacted) {
  for (const auto& op : testing::logged_remote_ops(compacted.conn)) {
    auto applied = replay::apply_remote_op(fresh.conn, fresh.clock, op);
    ASSERT_TRUE(applied.ok()) << replay::class_name(applied.error().error_class) << ": "
                              << applied.error().message << "\n"
                              << op.entity << " " << op.entity_id << " " << op.kind;
  }
  auto images = must(compacted.conn.prepare("SELECT id, data FROM item_image ORDER BY rowid"));
  while (must(images.step())) {
    const std::string id = images.column_text(0);
    const auto data = images.column_blob(1);
    auto stored = replay::apply_image_bytes(fresh.conn, id,
                                            std::span<const uint8_t>(data.data(), data.size()));
    ASSERT_TRUE(stored.ok()) << id << ": " << stored.error().message;
    EXPECT_EQ(stored->kind, replay::BytesOutcomeKind::Stored) << id;
  }
}

TEST(CompactionProperty, TheBaselineRebuildsTheSpaceUnderTheNewDeviceAlone) {
  std::vector<PropertyRun> runs;
  for (uint64_t seed : testing::converge_seeds({3, 11, 29, 47, 2026})) {
    for (bool images : {true, false}) {
      runs.push_back({seed, 160, images, false});
      runs.push_back({seed, 160, images, true});
    }
  }
  runs.push_back({101, 500, true, false});
  runs.push_back({102, 500, false, true});
  for (uint64_t seed : testing::converge_seeds({5, 77})) {
    runs.push_back({seed, 240, true, false, 3});
    runs.push_back({seed, 240, false, true, 3});
  }
  for (uint64_t seed : testing::converge_seeds({8, 91})) {
    runs.push_back({seed, 240, true, true, 3, true});
    runs.push_back({seed, 240, false, false, 3, true});
  }
  for (const PropertyRun& run : runs) {
    SCOPED_TRACE(describe(run));
    testing::Devices devices(run.devices);
    testing::Rng rng(run.seed);
    if (run.skewed) testing::draw_skews(devices, rng);
    for (int i = 0; i < run.changes; ++i) {
      testing::random_local_change(devices, static_cast<size_t>(rng() % run.devices), rng,
                                   {run.images});
      if (run.devices > 1 && i % 40 == 39) {
        if (run.skewed) {
          testing::restart_some(devices, rng, 0.3);
          testing::advance_skewed_time(devices, rng);
        }
        ASSERT_TRUE(testing::exchange(devices, rng, testing::Reach::Partial));
      }
    }
    if (run.devices > 1) {
      ASSERT_TRUE(testing::settle(devices, rng));
    }
    testing::TestSpace& space = devices.all[0]->space;
    ASSERT_GT(devices.stats.local_done, run.changes / 3);

    const testing::PendingIdentity pending = testing::new_pending_identity();
    if (run.configured) {
      testing::join_account(space.conn);
      testing::store_pending(space.conn, pending);
    }
    const std::string old_device = space.clock.device_id;
    const std::string old_max = must(space.conn.query_text("SELECT MAX(hlc) FROM oplog")).value_or("");

    auto report = compact_inner(space.conn);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(report->kind, run.configured ? CompactKind::Configured : CompactKind::Unconfigured);
    if (run.configured) {
      EXPECT_EQ(report->device_id, pending.device_id);
    }
    EXPECT_NE(report->device_id, old_device);

    const auto log = testing::ops(space.conn);
    ASSERT_EQ(log.size(), report->baseline_ops);
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].origin_seq, static_cast<int64_t>(i + 1));
      EXPECT_EQ(log[i].hlc.substr(23), report->device_id);
      EXPECT_GT(log[i].hlc, old_max);
    }

    testing::TestSpace fresh;
    replay_into(fresh, space);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(sync::boot::strict_battery(fresh.conn).ok());
    const auto expected = testing::synced_projection(space.conn);
    const auto rebuilt = testing::synced_projection(fresh.conn);
    for (const auto& [table, lines] : expected) {
      EXPECT_EQ(rebuilt.at(table), lines) << "table " << table;
    }
  }
}

}  // namespace
}  // namespace quorvel::epoch
