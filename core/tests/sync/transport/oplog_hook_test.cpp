/*
 * Checks the hook that turns op-log inserts on a database connection into a wake-up for a waiting
 * thread. Each hook test installs a shared notice on a connection, writes through that connection,
 * then polls the notice with a zero timeout, which reports its state without blocking. A
 * successful wait also clears the notice, so the order of the polls matters. The last test uses a
 * notice alone, across two threads.
 */
#include "sync/transport/common/oplog_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "oplog/append.h"
#include "support/test_space.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::must_exec;
using testing::TestSpace;

void append_op(TestSpace& space) {
  must(oplog::append_returning(space.conn, space.clock, "item", "I1", "tombstone", nlohmann::json::object()));
}

TEST(OpLogHookTest, OpLogRowsRaiseTheNoticeOnceUntilTaken) {
  TestSpace space;
  auto notice = std::make_shared<OpLogNotice>();
  hook_oplog_writes(space.conn, notice);
  EXPECT_FALSE(notice->wait_for(0ms));

  append_op(space);
  append_op(space);
  // Two rows before the next wait are one wake-up.
  EXPECT_TRUE(notice->wait_for(0ms));
  EXPECT_FALSE(notice->wait_for(0ms));
}

TEST(OpLogHookTest, OtherTablesAreIgnored) {
  TestSpace space;
  auto notice = std::make_shared<OpLogNotice>();
  hook_oplog_writes(space.conn, notice);
  ASSERT_TRUE(meta_put(space.conn, "server_url", "ws://a").ok());
  ASSERT_TRUE(meta_put(space.conn, "server_url", "ws://b").ok());
  must_exec(space.conn, "ATTACH DATABASE ':memory:' AS side");
  // The name merely starts with "oplog", so a prefix match in the hook would fail the check below.
  must_exec(space.conn, "CREATE TABLE side.oplog_old (x INTEGER)");
  must_exec(space.conn, "INSERT INTO side.oplog_old VALUES (1)");
  EXPECT_FALSE(notice->wait_for(0ms));

  // An op-log table of any attached database counts.
  must_exec(space.conn, "CREATE TABLE side.oplog (x INTEGER)");
  must_exec(space.conn, "INSERT INTO side.oplog VALUES (1)");
  EXPECT_TRUE(notice->wait_for(0ms));
}

TEST(OpLogHookTest, ConnectionKeepsTheNoticeWhileTheHookIsInstalled) {
  TestSpace space;
  auto first = std::make_shared<OpLogNotice>();
  std::weak_ptr<OpLogNotice> first_alive = first;
  // Moving the pointer in leaves the test with only a weak one, so expiry shows exactly when the
  // connection lets go.
  hook_oplog_writes(space.conn, std::move(first));
  EXPECT_FALSE(first_alive.expired());

  auto second = std::make_shared<OpLogNotice>();
  std::weak_ptr<OpLogNotice> second_alive = second;
  hook_oplog_writes(space.conn, std::move(second));
  // The replaced hook's notice is released, the new one held.
  EXPECT_TRUE(first_alive.expired());
  ASSERT_FALSE(second_alive.expired());

  // A moved connection takes its hook along.
  db::Connection moved = std::move(space.conn);
  must(oplog::append_returning(moved, space.clock, "item", "I2", "tombstone", nlohmann::json::object()));
  EXPECT_TRUE(second_alive.lock()->wait_for(0ms));
  // Assigning an empty connection drops the hooked one, and the last owner of the notice with it.
  moved = db::Connection{};
  EXPECT_TRUE(second_alive.expired());
}

TEST(OpLogNoticeTest, RaiseWakesAWaiterOnAnotherThread) {
  OpLogNotice notice;
  std::thread raiser([&] { notice.raise(); });
  // The raise may run before this wait starts; the notice stays raised until taken, so the wait
  // returns either way.
  notice.wait();
  raiser.join();
  EXPECT_FALSE(notice.wait_for(0ms));
}

}  // namespace
}  // namespace quorvel::sync::transport
