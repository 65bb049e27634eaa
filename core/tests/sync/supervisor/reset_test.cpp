/*
 * Exercises resets of a space that is absent, starting, running or still in use. begin_reset asks
 * a runtime to shut down, waits for its users to let go, and returns a token and, if there was a
 * runtime, its connection; the space stays blocked until finish_reset gets that token. When the
 * wait times out there is an error instead of a token, and the block remains. Tests with a runtime
 * give up their own pointer, because it counts as a user.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sync/supervisor/space_supervisor.h"
#include "sync/supervisor/supervisor_fixture.h"

namespace quorvel::sync::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::kShortReset;
using testing::must;
using testing::SupervisorFixture;

TEST(ResetTest, SpaceWithoutSlotIsResettingAtOnce) {
  SupervisorFixture f;
  auto reset = must(f.supervisor.begin_reset("A"));
  EXPECT_EQ(reset.token.space_id, "A");
  EXPECT_EQ(reset.token.ticket, 1u);
  EXPECT_FALSE(reset.conn.has_value());
  EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在重置(本机副本清除中)");
  EXPECT_EQ(error_of(f.supervisor.begin_reset("A")), "空间 A 已在重置中");
  EXPECT_EQ(error_of(f.activate(f.new_space(), f.spec("A"))),
            "空间 A 已激活或正在启动/停止(重复激活是编排 bug)");
  f.supervisor.finish_reset(std::move(reset.token));
  EXPECT_TRUE(f.supervisor.is_stopped("A"));
}

TEST(ResetTest, StartingSpaceCannotBeReset) {
  SupervisorFixture f;
  auto reservation = must(f.supervisor.reserve("A"));
  EXPECT_EQ(error_of(f.supervisor.begin_reset("A")), "空间 A 正在启动,无法重置");
  EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在启动");
}

TEST(ResetTest, StaleTokenLeavesANewerResetAlone) {
  SupervisorFixture f;
  auto old_reset = must(f.supervisor.begin_reset("A"));
  // Copied before finish_reset takes the token, so that it can be presented again during the next
  // reset. Both tokens name space A, so the space alone cannot tell them apart, and the old one
  // must not unblock the new reset.
  ResetToken old_token = old_reset.token;
  f.supervisor.finish_reset(std::move(old_reset.token));
  auto new_reset = must(f.supervisor.begin_reset("A"));
  f.supervisor.finish_reset(old_token);
  EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在重置(本机副本清除中)");
  f.supervisor.finish_reset(std::move(new_reset.token));
  EXPECT_TRUE(f.supervisor.is_stopped("A"));
}

TEST(ResetTest, RunningSpaceIsStoppedAndHandsOverItsConnection) {
  SupervisorFixture f;
  auto runtime = f.activate_ok("A");
  const uint64_t runtime_ticket = runtime->ticket;
  // These copies outlive the runtime pointer, so the shutdown request and the closing mark can
  // still be read after the reset.
  auto shutdown = runtime->shutdown;
  auto ops = runtime->ops;
  runtime.reset();

  auto reset = must(f.supervisor.begin_reset("A"));
  EXPECT_GT(reset.token.ticket, runtime_ticket);
  ASSERT_TRUE(reset.conn.has_value());
  EXPECT_TRUE(reset.conn->exec("SELECT count(*) FROM sync_meta").ok());
  EXPECT_TRUE(shutdown->requested());
  EXPECT_TRUE(ops->closing());
  // The LAN seat of that runtime is revoked for good, a later one is not.
  EXPECT_TRUE(f.lan->is_revoked("A", runtime_ticket));
  EXPECT_FALSE(f.lan->is_revoked("A", runtime_ticket + 1));
  EXPECT_FALSE(f.lan->is_revoked("B", runtime_ticket));
  EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在重置(本机副本清除中)");
  f.supervisor.finish_reset(std::move(reset.token));
  EXPECT_TRUE(f.supervisor.is_stopped("A"));
}

TEST(ResetTest, WaitsForACommandToLetGoOfTheRuntime) {
  SupervisorFixture f;
  auto runtime = f.activate_ok("A");
  std::thread command([held = std::move(runtime)]() mutable {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto reset = f.supervisor.begin_reset("A", ResetTiming{5s, 1ms});
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would end the process.
  command.join();
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  EXPECT_TRUE(reset->conn.has_value());
}

TEST(ResetTest, TimeoutsLeaveTheSpaceBlocked) {
  const struct {
    const char* what;
    // Returns the pointer that keeps the hold alive, or null when the hold is a mark in the
    // runtime itself, as with an enter() that is not followed by a leave.
    std::function<std::shared_ptr<void>(ActiveRuntime&, std::shared_ptr<ActiveRuntime>)> hold;
    const char* error;
  } cases[] = {
      {"a long command keeps running",
       [](ActiveRuntime& rt, std::shared_ptr<ActiveRuntime>) {
         rt.ops->enter();
         return std::shared_ptr<void>();
       },
       "空间 A 有长命令未在时限内退出——空间保持封锁(重置未完成),重启应用后重试"},
      {"a command holds the runtime",
       [](ActiveRuntime&, std::shared_ptr<ActiveRuntime> held) { return std::shared_ptr<void>(held); },
       "空间 A 的运行时仍被引用(有命令未放手)——空间保持封锁,重启应用后重试"},
      {"someone holds the connection",
       [](ActiveRuntime& rt, std::shared_ptr<ActiveRuntime>) { return std::shared_ptr<void>(rt.db); },
       "空间 A 的库连接仍被引用(收尾任务未在时限内放手)——空间保持封锁,重启应用后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorFixture f;
    auto runtime = f.activate_ok("A");
    std::shared_ptr<void> holder = c.hold(*runtime, runtime);
    // With the test's own pointer gone, the hold under test is what keeps the reset waiting;
    // holder lives until the end of the round.
    runtime.reset();
    EXPECT_EQ(error_of(f.supervisor.begin_reset("A", kShortReset)), c.error);
    EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在重置(本机副本清除中)");
    EXPECT_EQ(error_of(f.supervisor.begin_reset("A")), "空间 A 已在重置中");
  }
}

}  // namespace
}  // namespace quorvel::sync::supervisor
