/*
 * Drives the clock with chosen wall times over an in-memory SQLite database and checks both the
 * stamps it hands out and the watermark it keeps under last_hlc in sync_meta. Clock::load resumes
 * from the larger of that watermark and the newest hlc in oplog; tick_at and observe then move the
 * pair of wall milliseconds and counter in memory and store it through the given connection. A
 * rollback undoes the stored half alone, so memory may run ahead of the database, and two tests
 * look at what follows from that.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

#include "clock/ulid.h"

namespace quorvel::clock {
namespace {

using namespace std::chrono;

// SQLite gives every ":memory:" connection its own database, so no state passes from one test to
// the next.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Connection::open(":memory:");
    ASSERT_TRUE(opened.ok());
    conn = std::move(opened).value();
    // The two tables the clock reads, and a count of the watermark's writes.
    ASSERT_TRUE(conn.exec("CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                          "CREATE TABLE oplog (hlc TEXT NOT NULL UNIQUE);"
                          "CREATE TABLE meta_writes (n INTEGER);"
                          "CREATE TRIGGER count_updates AFTER UPDATE ON sync_meta "
                          "BEGIN INSERT INTO meta_writes VALUES (1); END;"
                          "CREATE TRIGGER count_inserts AFTER INSERT ON sync_meta "
                          "BEGIN INSERT INTO meta_writes VALUES (1); END;")
                    .ok());
  }

  // Counts inserts and updates on sync_meta since SetUp; deletes have no trigger and are not
  // counted. Comparing two readings shows whether a call wrote at all, which the stored value
  // alone can't show when the same text is written again.
  int64_t meta_writes() { return conn.query_int("SELECT COUNT(*) FROM meta_writes")->value_or(-1); }

  // An empty optional means the key has no row; a failed read is not told apart here, as the outer
  // result is dereferenced directly.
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
  // Loading stores the new device id but no watermark, so a database that has never ticked is told
  // from one that stands at zero.
  EXPECT_FALSE(stored("last_hlc").has_value());

  // Loading again keeps the same identity.
  EXPECT_EQ(Clock::load(conn)->device_id, loaded->device_id);
}

TEST_F(ClockTest, TicksCountWithinAMillisecondAndSurviveTheWallGoingBack) {
  Clock clock = *Clock::load(conn);
  // The four ticks give (1000, 0), (1000, 1), (1000, 2) and (2000, 0): the counter grows while the
  // wall time is not past the clock's own, and returns to 0 once it is.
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
  // Stamps are compared as text, so the order of issue has to survive encoding, also across the
  // step back to 400.
  EXPECT_LT(first->encode(), second->encode());
  EXPECT_LT(second->encode(), behind->encode());
  EXPECT_EQ(first->device_id, clock.device_id);
  EXPECT_EQ(stored("last_hlc"), encode_watermark(2'000, 0));
}

TEST_F(ClockTest, RealTickUsesTheCurrentMillisecond) {
  Clock clock = *Clock::load(conn);
  // The wall time is read before and after the tick to bracket the stamp. The counter is 0 because
  // a fresh clock stands at millisecond 0, far below the present.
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
  // The observed stamp is one hour past `now`, so the tick at `now` can't use its own wall time:
  // it keeps `ahead` and counts on from 7 to 8.
  ASSERT_TRUE(clock.observe(conn, Hlc{ahead, 7, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"}).ok());
  EXPECT_EQ(stored("last_hlc"), encode_watermark(ahead, 7));
  auto next = clock.tick_at(conn, now);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->wall_ms, ahead);
  EXPECT_EQ(next->counter, 8u);

  // The clock now stands at (ahead, 8). The second stamp below has the larger counter, 99, but
  // wall time is compared first and it lies an hour behind, so neither call may write.
  const int64_t writes = meta_writes();
  ASSERT_TRUE(clock.observe(conn, Hlc{ahead, 8, clock.device_id}).ok());  // equal: no move
  ASSERT_TRUE(clock.observe(conn, Hlc{now, 99, clock.device_id}).ok());
  EXPECT_EQ(meta_writes(), writes);
  EXPECT_EQ(stored("last_hlc"), encode_watermark(ahead, 8));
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
  // The counter carries into the wall part: after (3'605'000, MAX_COUNTER) comes (3'605'001, 0),
  // although the local wall still reads 5'000.
  EXPECT_EQ(next->wall_ms, ahead + 1);
  EXPECT_EQ(next->counter, 0u);
  EXPECT_GT(next->encode(), (Hlc{ahead, MAX_COUNTER, clock.device_id}).encode());
  EXPECT_EQ(stored("last_hlc"), encode_watermark(ahead + 1, 0));
  EXPECT_EQ(clock.tick_at(conn, now)->counter, 1u);
}

TEST_F(ClockTest, RefusalsAreErrorValuesAndLeaveTheClockAlone) {
  Clock clock = *Clock::load(conn);
  // tick_at accepts the wall reading as a result, so a failed reading can be passed straight in
  // and its error comes back as the refusal. One millisecond before the epoch fails; the epoch
  // itself, checked at the end, gives 0.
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
    // The transaction leaves its scope without a commit, which takes back the watermark the tick
    // wrote inside it.
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(clock.tick_at(conn, uint64_t{9'000}).ok());
  }
  EXPECT_EQ(stored("last_hlc"), encode_watermark(1'000, 0));
  // Memory stays ahead, which only makes the next HLC larger.
  EXPECT_EQ(clock.wall_ms, 9'000u);
  // A fresh load sees the committed state, 1'000, and knows nothing of the 9'000 in the other
  // object's memory.
  EXPECT_EQ(Clock::load(conn)->wall_ms, 1'000u);
}

// A refused operation ticked and rolled back: the clock in memory is ahead
// of the watermark. Ops observed after it must still be stored, or a
// restart resumes below ops this device applied.
TEST_F(ClockTest, ObservationsBelowARolledBackTickAreStoredAndSurviveARestart) {
  Clock clock = *Clock::load(conn);
  ASSERT_TRUE(clock.tick_at(conn, uint64_t{1'000}).ok());
  {
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(clock.tick_at(conn, uint64_t{9'000}).ok());
  }
  // (5000, 3) is below the 9'000 in memory but above the stored 1'000. Whether to write must
  // therefore be decided against the stored watermark; a comparison with memory would skip this
  // one.
  ASSERT_TRUE(clock.observe(conn, Hlc{5'000, 3, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"}).ok());
  EXPECT_EQ(stored("last_hlc"), encode_watermark(5'000, 3));
  const int64_t writes = meta_writes();
  // One stamp is lower than the stored (5000, 3) and the other equals it, so neither is a reason
  // to write.
  ASSERT_TRUE(clock.observe(conn, Hlc{5'000, 2, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"}).ok());
  ASSERT_TRUE(clock.observe(conn, Hlc{5'000, 3, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"}).ok());
  EXPECT_EQ(meta_writes(), writes) << "nothing above the stored watermark: no write";
  EXPECT_EQ(clock.wall_ms, 9'000u);

  Clock restarted = *Clock::load(conn);
  // The restarted clock resumes at (5000, 3), so a wall time of 4'000 yields (5000, 4), above the
  // observed op. Resuming at 1'000 would have given (4000, 0), which sorts below it.
  auto next = restarted.tick_at(conn, uint64_t{4'000});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->wall_ms, 5'000u);
  EXPECT_EQ(next->counter, 4u);
}

TEST_F(ClockTest, LoadResumesAtTheLargerOfTheWatermarkAndTheNewestLoggedHlc) {
  const std::string device = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  struct Case {
    const char* name;
    std::optional<Watermark> stored;
    std::vector<Watermark> logged;
    Watermark expected;
  };
  // Wall time decides first and the counter breaks ties: (5000, 12) beats (5000, 10), while (7000,
  // 1) beats (6000, 5).
  const Case cases[] = {
      {"watermark behind the log", Watermark{5'000, 10}, {{5'000, 12}, {4'000, 0}}, {5'000, 12}},
      {"log behind the watermark", Watermark{5'000, 10}, {{5'000, 9}}, {5'000, 10}},
      {"no log", Watermark{5'000, 10}, {}, {5'000, 10}},
      {"no watermark", std::nullopt, {{7'000, 1}, {6'000, 5}}, {7'000, 1}},
      {"neither", std::nullopt, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so both sources are emptied before each. The device id row
    // stays.
    ASSERT_TRUE(conn.exec("DELETE FROM sync_meta WHERE key = 'last_hlc'; DELETE FROM oplog").ok());
    if (c.stored) {
      // Clock::persist writes the watermark without moving a clock, which lets a case set the
      // stored value on its own.
      ASSERT_TRUE(Clock::persist(c.stored->wall_ms, c.stored->counter, conn).ok());
    }
    for (const Watermark& w : c.logged) {
      ASSERT_TRUE(
          conn.execute("INSERT INTO oplog (hlc) VALUES (?1)", Hlc{w.wall_ms, w.counter, device}.encode())
              .ok());
    }
    auto loaded = Clock::load(conn);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->wall_ms, c.expected.wall_ms);
    EXPECT_EQ(loaded->counter, c.expected.counter);
  }
}

TEST_F(ClockTest, LoadRefusesANonCanonicalStoredWatermark) {
  // The hex digits are in upper case. Load reports the bad text instead of quietly starting from
  // zero, which could hand out stamps below older ones.
  ASSERT_TRUE(conn.exec("INSERT INTO sync_meta VALUES ('last_hlc', '0018BCFE56800-00000005')").ok());
  auto loaded = Clock::load(conn);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "非法的 HLC 水位编码:0018BCFE56800-00000005");
}

TEST_F(ClockTest, DatabaseFailuresComeBackUnchanged) {
  ASSERT_TRUE(conn.exec("DROP TABLE sync_meta").ok());
  auto loaded = Clock::load(conn);
  ASSERT_FALSE(loaded.ok());
  // The database's own message comes through without a prefix, and from_database() still marks
  // where it came from.
  EXPECT_EQ(loaded.error().message, "no such table: sync_meta");
  EXPECT_TRUE(loaded.error().from_database());
}

}  // namespace
}  // namespace quorvel::clock
