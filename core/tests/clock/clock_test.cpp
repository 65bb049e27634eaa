#include "clock/clock.h"

#include <gtest/gtest.h>

#include "clock/ulid.h"

namespace quorvel::clock {
namespace {

using namespace std::chrono;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Connection::open(":memory:");
    ASSERT_TRUE(opened.ok());
    conn = std::move(opened).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)").ok());
  }

  std::optional<std::string> stored(const char* key) { return *meta_get(conn, key); }

  db::Connection conn;
};

TEST_F(ClockTest, FreshDatabaseGetsADeviceIdAndStartsAtZero) {
  auto loaded = Clock::load(conn);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(is_canonical_device_id(loaded->device_id));
  EXPECT_EQ(stored("device_id"), loaded->device_id);
  EXPECT_EQ(loaded->wall_ms, 0u);
  EXPECT_EQ(loaded->counter, 0u);
  EXPECT_FALSE(stored("last_hlc").has_value());

  // Loading again keeps the same identity.
  EXPECT_EQ(Clock::load(conn)->device_id, loaded->device_id);
}

TEST_F(ClockTest, TicksCountWithinAMillisecondAndSurviveTheWallGoingBack) {
  Clock clock = *Clock::load(conn);
  auto first = clock.tick_at(conn, uint64_t{1'000});
  auto second = clock.tick_at(conn, uint64_t{1'000});
  auto behind = clock.tick_at(conn, uint64_t{400});  // wall clock set back
  auto later = clock.tick_at(conn, uint64_t{2'000});
  ASSERT_TRUE(first.ok() && second.ok() && behind.ok() && later.ok());
  EXPECT_EQ(first->wall_ms, 1'000u);
  EXPECT_EQ(first->counter, 0u);
  EXPECT_EQ(second->counter, 1u);
  EXPECT_EQ(behind->wall_ms, 1'000u);
  EXPECT_EQ(behind->counter, 2u);
  EXPECT_EQ(later->wall_ms, 2'000u);
  EXPECT_EQ(later->counter, 0u);
  EXPECT_LT(first->encode(), second->encode());
  EXPECT_LT(second->encode(), behind->encode());
  EXPECT_EQ(first->device_id, clock.device_id);
  EXPECT_EQ(stored("last_hlc"), encode_watermark(2'000, 0));
}

TEST_F(ClockTest, RealTickUsesTheCurrentMillisecond) {
  Clock clock = *Clock::load(conn);
  uint64_t before = *wall_now_ms();
  auto hlc = clock.tick(conn);
  ASSERT_TRUE(hlc.ok());
  EXPECT_GE(hlc->wall_ms, before);
  EXPECT_LE(hlc->wall_ms, *wall_now_ms());
  EXPECT_EQ(hlc->counter, 0u);
  EXPECT_EQ(stored("last_hlc"), encode_watermark(hlc->wall_ms, 0));
}

TEST_F(ClockTest, ObservingALargerHlcMovesTheClockASmallerOneWritesNothing) {
  Clock clock = *Clock::load(conn);
  uint64_t now = 1'750'000'000'000;
  uint64_t ahead = now + 3'600'000;
  ASSERT_TRUE(clock.observe(conn, Hlc{ahead, 7, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"}).ok());
  EXPECT_EQ(stored("last_hlc"), encode_watermark(ahead, 7));
  auto next = clock.tick_at(conn, now);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->wall_ms, ahead);
  EXPECT_EQ(next->counter, 8u);

  ASSERT_TRUE(conn.exec("DELETE FROM sync_meta WHERE key = 'last_hlc'").ok());
  ASSERT_TRUE(clock.observe(conn, Hlc{ahead, 8, clock.device_id}).ok());  // equal: no move
  ASSERT_TRUE(clock.observe(conn, Hlc{now, 99, clock.device_id}).ok());
  EXPECT_FALSE(stored("last_hlc").has_value());
  EXPECT_EQ(clock.counter, 8u);
}

TEST_F(ClockTest, AnExhaustedCounterMovesOnToTheNextMillisecond) {
  Clock clock = *Clock::load(conn);
  // A peer's stamp an hour ahead with the counter at its maximum: the next
  // local op must still get a greater stamp, not a refusal.
  const uint64_t now = 5'000;
  const uint64_t ahead = now + 3'600'000;
  ASSERT_TRUE(clock.observe(conn, Hlc{ahead, MAX_COUNTER, clock.device_id}).ok());
  auto next = clock.tick_at(conn, now);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->wall_ms, ahead + 1);
  EXPECT_EQ(next->counter, 0u);
  EXPECT_GT(next->encode(), (Hlc{ahead, MAX_COUNTER, clock.device_id}).encode());
  EXPECT_EQ(stored("last_hlc"), encode_watermark(ahead + 1, 0));
  EXPECT_EQ(clock.tick_at(conn, now)->counter, 1u);
}

TEST_F(ClockTest, RefusalsAreErrorValuesAndLeaveTheClockAlone) {
  Clock clock = *Clock::load(conn);
  auto before_1970 = wall_ms_of(system_clock::time_point{} - milliseconds{1});
  ASSERT_FALSE(before_1970.ok());
  EXPECT_EQ(before_1970.error().message, "系统时钟早于 1970,拒绝取号");
  Clock unchanged = clock;
  auto refused = clock.tick_at(conn, before_1970);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "系统时钟早于 1970,拒绝取号");
  EXPECT_EQ(clock.wall_ms, unchanged.wall_ms);
  EXPECT_EQ(clock.counter, unchanged.counter);
  EXPECT_EQ(*wall_ms_of(system_clock::time_point{}), 0u);
}

TEST_F(ClockTest, RolledBackTickLeavesNoTraceInTheDatabase) {
  Clock clock = *Clock::load(conn);
  ASSERT_TRUE(clock.tick_at(conn, uint64_t{1'000}).ok());
  {
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(clock.tick_at(conn, uint64_t{9'000}).ok());
  }
  EXPECT_EQ(stored("last_hlc"), encode_watermark(1'000, 0));
  // Memory stays ahead, which only makes the next HLC larger.
  EXPECT_EQ(clock.wall_ms, 9'000u);
  EXPECT_EQ(Clock::load(conn)->wall_ms, 1'000u);
}

TEST_F(ClockTest, LoadRefusesANonCanonicalStoredWatermark) {
  ASSERT_TRUE(conn.exec("INSERT INTO sync_meta VALUES ('last_hlc', '0018BCFE56800-00000005')").ok());
  auto loaded = Clock::load(conn);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "非法的 HLC 水位编码:0018BCFE56800-00000005");
}

TEST_F(ClockTest, DatabaseFailuresComeBackUnchanged) {
  ASSERT_TRUE(conn.exec("DROP TABLE sync_meta").ok());
  auto loaded = Clock::load(conn);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "no such table: sync_meta");
  EXPECT_TRUE(loaded.error().from_database());
}

}  // namespace
}  // namespace quorvel::clock
