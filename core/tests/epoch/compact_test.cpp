// Op-log compaction: the new log states the space, every refusal leaves it
// as it was.
#include <gtest/gtest.h>

#include "epoch/baseline.h"
#include "epoch/compact.h"
#include "support/test_space.h"
#include "support/three_devices.h"

namespace quorvel::epoch {
namespace {

using testing::must;

TEST(Compaction, AnEmptySpaceGetsTheEightSeedColumnOps) {
  testing::TestSpace space;
  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->kind, CompactKind::Unconfigured);
  EXPECT_EQ(report->baseline_ops, 8u);
  std::vector<std::string> columns;
  for (const auto& op : testing::ops(space.conn)) columns.push_back(op.entity_id + " " + op.payload_text);
  EXPECT_EQ(columns.size(), 8u);
  EXPECT_EQ(columns.front().substr(0, 10), "confirming");
}

TEST(Compaction, ARandomSpaceCompactsAndKeepsItsRows) {
  testing::Devices devices(1);
  testing::Rng rng(7);
  for (int i = 0; i < 150; ++i) testing::random_local_change(devices, 0, rng, {true});
  auto& space = devices.all[0]->space;
  const auto before = testing::synced_projection(space.conn);
  auto report = compact_inner(space.conn);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_GT(report->baseline_ops, 8u);
  EXPECT_EQ(testing::synced_projection(space.conn), before);
}

}  // namespace
}  // namespace quorvel::epoch
