// The clock on a real space database: its rows live under the schema's
// guards, and every tick commits or rolls back with the caller.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "clock/ulid.h"
#include "support/test_space.h"

namespace quorvel::clock {
namespace {

TEST(ClockOnSchemaTest, DeviceIdIsFrozenAndTheWatermarkFollowsTransactions) {
  testing::TestSpace space;
  auto stored = [&] { return *meta_get(space.conn, "last_hlc"); };
  EXPECT_TRUE(is_canonical_device_id(space.clock.device_id));
  EXPECT_EQ(*meta_get(space.conn, "device_id"), space.clock.device_id);

  auto first = space.clock.tick(space.conn);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(stored(), first->encode().substr(0, WATERMARK_LEN));
  {
    auto tx = db::Transaction::begin(space.conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(space.clock.tick(space.conn).ok());
  }
  EXPECT_EQ(stored(), first->encode().substr(0, WATERMARK_LEN));

  // A restart resumes from the committed watermark.
  auto reloaded = Clock::load(space.conn);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->device_id, space.clock.device_id);
  EXPECT_EQ(reloaded->wall_ms, first->wall_ms);
  EXPECT_EQ(reloaded->counter, first->counter);

  auto rename = space.conn.execute("UPDATE sync_meta SET value = 'X' WHERE key = 'device_id'");
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().message, "设备身份不可改写");
  auto remove = space.conn.execute("DELETE FROM sync_meta WHERE key = 'device_id'");
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error().message, "设备身份不可删除");
}

}  // namespace
}  // namespace quorvel::clock
