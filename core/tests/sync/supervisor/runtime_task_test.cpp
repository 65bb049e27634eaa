// The runtime tasks the supervisor starts and the reset's wait for them,
// with bodies of the tests' own on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oplog/append.h"
#include "spaces/native_file_key.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/session/run.h"

namespace quorvel::sync::supervisor {
namespace {

namespace asio = boost::asio;
using testing::error_of;
using testing::kShortReset;
using testing::must;
using testing::SupervisorFixture;
using transport::Control;
using transport::ControlSend;
using transport::Wake;

// Ends as soon as shutdown is asked.
asio::awaitable<void> until_shutdown(transport::Transport t) {
  co_await t.shutdown->async_wait(asio::use_awaitable);
}

// A supervisor whose runtimes wait on a timer the test holds, ignoring the
// shutdown watch, on a thread of their own; the timer is cancelled when the
// test is done with them.
struct NeverEnding {
  std::optional<asio::steady_timer> forever;
  SupervisorFixture f{[this](transport::Transport) -> asio::awaitable<void> {
    forever.emplace(f.io, asio::steady_timer::time_point::max());
    co_await forever->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }};
  NeverEnding() { f.run_in_background(); }
  ~NeverEnding() {
    asio::post(f.io, [this] {
      if (forever) forever->cancel();
    });
  }
};

TEST(RuntimeTaskTest, VetoedSpaceStartsNoTaskAndItsControlQueueIsClosed) {
  std::atomic<int> started = 0;
  SupervisorFixture f([&](transport::Transport t) -> asio::awaitable<void> {
    ++started;
    co_await until_shutdown(std::move(t));
  });
  auto vetoed = must(f.activate(f.new_space(), f.spec("V", "同库两开")));
  f.io.poll();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(vetoed->take_task(), std::nullopt);
  EXPECT_FALSE(vetoed->control.is_open());
  EXPECT_EQ(vetoed->control.try_send(Control{Control::ConfigChanged{}}), ControlSend::Closed);

  // The same supervisor starts the body for a space without veto.
  auto running = f.activate_ok("R");
  f.io.poll();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(running->control.is_open());
}

TEST(RuntimeTaskTest, BodyGetsTheRuntimesHandlesAndItsRequests) {
  std::optional<transport::Transport> seen;
  std::optional<size_t> request_kind;
  SupervisorFixture f([&](transport::Transport t) -> asio::awaitable<void> {
    auto [error, request] = co_await t.control.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) request_kind = request.kind.index();
    seen = std::move(t);
  });
  auto spec = f.spec("A");
  spec.engine_flag = true;
  auto runtime = must(f.activate(f.new_space(), std::move(spec)));
  f.io.poll();
  // The first request goes to the waiting body; the queue holds 8 more
  // until the body runs.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(runtime->control.try_send(Control{Control::RosterRefresh{}}), ControlSend::Queued);
  EXPECT_EQ(runtime->control.try_send(Control{Control::ConfigChanged{}}), ControlSend::Full);
  f.io.poll();
  EXPECT_EQ(request_kind, 3u);

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->db_path, "/spaces/A.sqlite3");
  EXPECT_EQ(seen->boot_dir, "/spaces/.boot");
  ASSERT_TRUE(seen->lan.has_value());
  EXPECT_EQ(seen->lan->space_id, "A");
  EXPECT_EQ(seen->lan->ticket, runtime->ticket);
  EXPECT_EQ(seen->lan->admission, f.lan);
  EXPECT_EQ(seen->db, runtime->db);
  EXPECT_EQ(seen->clock, runtime->clock);
  EXPECT_EQ(seen->status, runtime->status);
  EXPECT_EQ(seen->shutdown, runtime->shutdown);
  EXPECT_EQ(seen->restart, runtime->restart);
  EXPECT_EQ(seen->gate_flag, runtime->gate_flag);
  EXPECT_EQ(seen->caps, runtime->caps);
  EXPECT_TRUE(seen->engine_flag);
  EXPECT_TRUE(seen->serves_snapshots);
  EXPECT_EQ(seen->timing.tick, std::chrono::seconds(30));
  EXPECT_EQ(seen->time.now(), f.time->now());

  // The runtime's writes raise the notice the body holds.
  {
    auto locks = runtime->write_locks();
    must(oplog::append_returning(locks.conn, locks.clock, "item", "I1", "tombstone", nlohmann::json::object()));
  }
  EXPECT_TRUE(seen->oplog->wait_for(std::chrono::milliseconds(0)));
  // Once the task has dropped its end, requests find the queue closed.
  seen.reset();
  EXPECT_EQ(runtime->control.try_send(Control{Control::ConfigChanged{}}), ControlSend::Closed);
}

TEST(RuntimeTaskTest, ConnectionOnAnotherFileIsRefused) {
  SupervisorFixture f;
  auto& catalogued = f.new_space();
  auto& swapped = f.new_space();
  const spaces::NativeFileKey key = must(spaces::native_file_key(catalogued.path));

  auto refused = f.spec("A");
  refused.file_key = key;
  EXPECT_EQ(error_of(f.activate(swapped, std::move(refused))),
            "空间 A 的库连接不是登记的那个库文件(文件在检查后被替换?)——此空间未激活,重启应用后重试");
  EXPECT_TRUE(f.supervisor.is_stopped("A"));

  auto accepted = f.spec("B");
  accepted.file_key = key;
  EXPECT_TRUE(f.activate(catalogued, std::move(accepted)).ok());
}

TEST(RuntimeTaskTest, ResetWaitsForTheTaskThenTakesTheConnection) {
  SupervisorFixture f(until_shutdown);
  f.run_in_background();
  f.activate_ok("A");
  auto reset = f.supervisor.begin_reset("A");
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  ASSERT_TRUE(reset->conn.has_value());
  EXPECT_TRUE(reset->conn->exec("SELECT count(*) FROM sync_meta").ok());
}

TEST(RuntimeTaskTest, TaskThatNeverEndsLeavesTheSpaceBlocked) {
  NeverEnding stuck;
  stuck.f.activate_ok("A");
  EXPECT_EQ(error_of(stuck.f.supervisor.begin_reset("A", kShortReset)),
            "空间 A 传输任务未在时限内退出——空间保持封锁(重置未完成),重启应用后重试");
  EXPECT_EQ(error_of(stuck.f.supervisor.get("A")), "空间 A 正在重置(本机副本清除中)");
}

TEST(RuntimeTaskTest, TaskThatThrowsIsReportedAndTheResetGoesOn) {
  SupervisorFixture f([](transport::Transport t) -> asio::awaitable<void> {
    co_await t.shutdown->async_wait(asio::use_awaitable);
    throw std::runtime_error("引擎坏了");
  });
  f.run_in_background();
  f.activate_ok("A");
  ::testing::internal::CaptureStderr();
  auto reset = f.supervisor.begin_reset("A");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN 空间 A 传输任务异常退出(重置继续):引擎坏了\n");
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  EXPECT_TRUE(reset->conn.has_value());
}

TEST(RuntimeTaskTest, ShutdownWakesABodyWaitingOnTheNoticeOrATimer) {
  const struct {
    const char* what;
    bool on_timer;
  } cases[] = {{"op-log notice", false}, {"virtual timer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Wake> woke;
    SupervisorFixture f([&](transport::Transport t) -> asio::awaitable<void> {
      // Not a conditional expression: g++ 12 runs both of its co_awaits.
      if (c.on_timer) {
        woke = co_await t.time.async_wait_for(t.timing.tick, *t.shutdown, asio::use_awaitable);
      } else {
        woke = co_await t.oplog->async_wait(*t.shutdown, asio::use_awaitable);
      }
    });
    f.activate_ok("A");
    // The body runs on this thread until it waits; only then do the tasks
    // move to a thread of their own, for the reset blocks this one.
    f.io.poll();
    EXPECT_EQ(f.time->waiting(), c.on_timer ? 1u : 0u);
    EXPECT_EQ(woke, std::nullopt);
    f.run_in_background();
    // Virtual time never moves: only the shutdown can end the wait.
    auto reset = f.supervisor.begin_reset("A");
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    EXPECT_EQ(woke, Wake::Shutdown);
    EXPECT_EQ(f.time->waiting(), 0u);
  }
}

TEST(RuntimeTaskTest, StopAllEndsEveryRunningTaskAndNamesOneThatWillNot) {
  {
    // The real run loop of spaces without account: each waits parked.
    SupervisorFixture f(transport::run_body);
    f.run_in_background();
    auto a = f.activate_ok("A");
    auto b = f.activate_ok("B");
    EXPECT_TRUE(f.supervisor.stop_all(std::chrono::steady_clock::now() + std::chrono::seconds(30)).empty());
    EXPECT_TRUE(a->shutdown->requested());
    EXPECT_EQ(a->take_task(), std::nullopt);
    EXPECT_EQ(b->take_task(), std::nullopt);
  }
  {
    NeverEnding stuck;
    stuck.f.activate_ok("A");
    EXPECT_EQ(stuck.f.supervisor.stop_all(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
              std::vector<std::string>{"A"});
  }
}

}  // namespace
}  // namespace quorvel::sync::supervisor
