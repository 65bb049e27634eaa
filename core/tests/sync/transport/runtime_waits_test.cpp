// The asynchronous waits of a space runtime: the op-log notice through the
// real update hook, the virtual timers and the shutdown watch. The run time
// is an io_context polled on the test's own thread, so every step is
// deterministic and no real time passes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oplog/append.h"
#include "support/test_space.h"
#include "sync/transport/oplog_hook.h"
#include "sync/transport/oplog_notice.h"
#include "sync/transport/shutdown_watch.h"
#include "sync/transport/time_source.h"

namespace quorvel::sync::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::must;
using testing::TestSpace;

void append_one_op(TestSpace& space) {
  must(oplog::append_returning(space.conn, space.clock, "item", "I1", "tombstone", nlohmann::json::object()));
}

// Waits on the notice again and again, recording each wake.
asio::awaitable<void> count_wakes(OpLogNotice& notice, ShutdownWatch& shutdown, std::vector<Wake>& wakes) {
  for (;;) {
    const Wake wake = co_await notice.async_wait(shutdown, asio::use_awaitable);
    wakes.push_back(wake);
    if (wake == Wake::Shutdown) co_return;
  }
}

TEST(RuntimeWaitsTest, OpRowsBeforeTheNextWaitAreOneWakeUp) {
  asio::io_context io;
  TestSpace space;
  auto notice = std::make_shared<OpLogNotice>();
  hook_oplog_writes(space.conn, notice);
  ShutdownWatch shutdown;
  std::vector<Wake> wakes;

  append_one_op(space);
  append_one_op(space);
  asio::co_spawn(io, count_wakes(*notice, shutdown, wakes), asio::detached);
  io.poll();
  EXPECT_EQ(wakes, std::vector<Wake>{Wake::Ready});

  // The waiter waits again. A raise posts its wake-up and never runs the
  // waiter inside the hook (the writer holds the database lock there).
  append_one_op(space);
  EXPECT_EQ(wakes.size(), 1u);
  io.poll();
  EXPECT_EQ(wakes, (std::vector<Wake>{Wake::Ready, Wake::Ready}));

  shutdown.request();
  io.poll();
  EXPECT_EQ(wakes, (std::vector<Wake>{Wake::Ready, Wake::Ready, Wake::Shutdown}));
}

TEST(RuntimeWaitsTest, ShutdownEndsEveryPendingWaitAtOnce) {
  const struct {
    const char* what;
    std::function<asio::awaitable<Wake>(OpLogNotice&, TimeSource&, ShutdownWatch&)> wait;
  } cases[] = {
      {"op-log notice",
       [](OpLogNotice& notice, TimeSource&, ShutdownWatch& shutdown) {
         return notice.async_wait(shutdown, asio::use_awaitable);
       }},
      {"virtual timer",
       [](OpLogNotice&, TimeSource& time, ShutdownWatch& shutdown) {
         return time.async_wait_for(30s, shutdown, asio::use_awaitable);
       }},
      {"the watch itself",
       [](OpLogNotice&, TimeSource&, ShutdownWatch& shutdown) { return shutdown.async_wait(asio::use_awaitable); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto virtual_time = std::make_shared<VirtualTime>();
    TimeSource time(virtual_time);
    OpLogNotice notice;
    ShutdownWatch shutdown;
    std::optional<Wake> woke;
    auto wait_once = [&]() -> asio::awaitable<void> { woke = co_await c.wait(notice, time, shutdown); };
    asio::co_spawn(io, wait_once, asio::detached);
    io.poll();
    EXPECT_EQ(woke, std::nullopt);

    shutdown.request();
    io.poll();
    EXPECT_EQ(woke, Wake::Shutdown);
    EXPECT_EQ(virtual_time->waiting(), 0u);

    // A wait begun after the shutdown ends at once, a stored raise or not.
    notice.raise();
    woke.reset();
    io.restart();
    asio::co_spawn(io, wait_once, asio::detached);
    io.poll();
    EXPECT_EQ(woke, Wake::Shutdown);
  }
}

TEST(RuntimeWaitsTest, VirtualTimersFireWhenTimeReachesTheirDeadline) {
  asio::io_context io;
  auto virtual_time = std::make_shared<VirtualTime>();
  TimeSource time(virtual_time);
  ShutdownWatch shutdown;
  std::vector<int> fired;
  auto sleep = [&](std::chrono::seconds delay, int tag) -> asio::awaitable<void> {
    EXPECT_EQ(co_await time.async_wait_for(delay, shutdown, asio::use_awaitable), Wake::Ready);
    fired.push_back(tag);
  };
  const SteadyTime start = time.now();
  asio::co_spawn(io, sleep(30s, 30), asio::detached);
  asio::co_spawn(io, sleep(10s, 10), asio::detached);
  io.poll();
  EXPECT_EQ(virtual_time->waiting(), 2u);

  virtual_time->advance(29s);
  io.poll();
  EXPECT_EQ(fired, std::vector<int>{10});
  virtual_time->advance(1s);
  io.poll();
  EXPECT_EQ(fired, (std::vector<int>{10, 30}));
  EXPECT_EQ(time.now() - start, 30s);
  EXPECT_EQ(virtual_time->waiting(), 0u);
}

TEST(RuntimeWaitsTest, RealTimerEndsOnShutdownWithoutWaitingForItsDeadline) {
  asio::io_context io;
  TimeSource time;
  ShutdownWatch shutdown;
  std::optional<Wake> woke;
  auto wait_long = [&]() -> asio::awaitable<void> {
    woke = co_await time.async_wait_for(std::chrono::hours(1), shutdown, asio::use_awaitable);
  };
  asio::co_spawn(io, wait_long, asio::detached);
  io.poll();
  shutdown.request();
  // run() returns only once the timer let go of the run time too.
  io.run();
  EXPECT_EQ(woke, Wake::Shutdown);
}

}  // namespace
}  // namespace quorvel::sync::transport
