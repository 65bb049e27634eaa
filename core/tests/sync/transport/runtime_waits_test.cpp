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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oplog/append.h"
#include "support/test_space.h"
#include "sync/transport/common/oplog_hook.h"
#include "sync/transport/common/oplog_notice.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/control.h"
#include "sync/transport/session/control_within.h"
#include "sync/transport/common/time_source.h"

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

namespace quorvel::sync::transport {
namespace {

// A command's bounded waits on a control queue that nobody drains: the
// queue is filled with configuration notices first.
struct FullQueue {
  asio::io_context io;
  // Polls never find the context out of work (it would stop).
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  ControlQueue queue = make_control_queue(io.get_executor());

  FullQueue() {
    for (size_t i = 0; i < CONTROL_CAPACITY; ++i) {
      EXPECT_EQ(queue.sender.try_send(Control{Control::ConfigChanged{}}), ControlSend::Queued);
    }
  }

  // Takes one request off the queue.
  std::optional<Control> take_one() {
    std::optional<Control> got;
    queue.receiver.async_receive([&](boost::system::error_code error, Control request) {
      if (!error) got = std::move(request);
    });
    io.poll();
    return got;
  }
};

template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [](asio::awaitable<T> inner, std::optional<T>& into) -> asio::awaitable<void> { into = co_await std::move(inner); }(
          std::move(task), out),
      asio::detached);
}

TEST(ControlWithinTest, APairStartCountsItsThirtySecondsFromTheStartOfQueuing) {
  FullQueue full;
  std::optional<Result<std::string>> answer;
  spawn_into(full.io, ask_pair_code(full.queue.sender, TimeSource(full.time), 30s), answer);
  full.io.poll();
  full.time->advance(20s);
  full.io.poll();
  EXPECT_FALSE(answer);
  // Room at 20 s: the request is queued, and its reply has 10 s left.
  ASSERT_TRUE(full.take_one());
  full.io.poll();
  full.time->advance(9s);
  full.io.poll();
  EXPECT_FALSE(answer);
  full.time->advance(1s);
  full.io.poll();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, kPairStartTimeoutText);
}

TEST(ControlWithinTest, APairStartAnswersEveryWayItsWaitEnds) {
  const struct {
    const char* what;
    bool close_queue;
    bool queue_full;
    // What the runtime does with the request it takes.
    std::function<void(Reply<std::string>&)> runtime;
    std::string answer;
  } cases[] = {
      {"no runtime", true, false, nullptr, "error: " + std::string(kNoRuntimeText)},
      {"a full queue for 30 s", false, true, nullptr, "error: " + std::string(kPairStartTimeoutText)},
      {"the code", false, false, [](Reply<std::string>& r) { std::move(r).send(std::string("000000001-ABCD-EFGH")); },
       "000000001-ABCD-EFGH"},
      {"a refusal", false, false, [](Reply<std::string>& r) { std::move(r).send(fail("已有配对在进行中")); },
       "error: 已有配对在进行中"},
      {"the reply dropped", false, false, [](Reply<std::string>& r) { Reply<std::string> gone = std::move(r); },
       "error: " + std::string(kPairAbandonedText)},
      {"no answer in 30 s", false, false, [](Reply<std::string>&) {}, "error: " + std::string(kPairStartTimeoutText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto time = std::make_shared<VirtualTime>();
    ControlQueue queue = make_control_queue(io.get_executor());
    if (c.close_queue) queue.receiver.close();
    if (c.queue_full) {
      for (size_t i = 0; i < CONTROL_CAPACITY; ++i) (void)queue.sender.try_send(Control{Control::ConfigChanged{}});
    }
    std::optional<Reply<std::string>> held;
    if (c.runtime) {
      queue.receiver.async_receive([&](boost::system::error_code error, Control request) {
        if (error) return;
        held.emplace(std::move(std::get<Control::PairStart>(request.kind).reply));
        c.runtime(*held);
      });
    }
    std::optional<Result<std::string>> answer;
    spawn_into(io, ask_pair_code(queue.sender, TimeSource(time), 30s), answer);
    io.poll();
    if (!answer) {
      time->advance(30s);
      io.poll();
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer ? **answer : "error: " + answer->error().message, c.answer);
    // A code made after the command gave up reaches nobody: the session
    // then closes the slot.
    if (held && c.answer == "error: " + std::string(kPairStartTimeoutText)) {
      EXPECT_FALSE(std::move(*held).send(std::string("000000001-ABCD-EFGH")));
    }
  }
}

TEST(ControlWithinTest, TheConfigurationNoticeWaitsForRoomAtMostItsLimit) {
  {
    FullQueue full;
    std::optional<Status> told;
    spawn_into(full.io, tell_config_changed(full.queue.sender, TimeSource(full.time), 30s), told);
    full.io.poll();
    full.time->advance(29s);
    full.io.poll();
    EXPECT_FALSE(told);
    full.time->advance(1s);
    full.io.poll();
    ASSERT_TRUE(told);
    ASSERT_FALSE(told->ok());
    EXPECT_EQ(told->error().message, kNoticeLateText);
    // The queue still holds its eight notices and no ninth.
    for (size_t i = 0; i < CONTROL_CAPACITY; ++i) EXPECT_TRUE(full.take_one());
    EXPECT_FALSE(full.take_one());
  }
  {
    // Room in time, and a closed queue: both fine.
    FullQueue full;
    std::optional<Status> told;
    spawn_into(full.io, tell_config_changed(full.queue.sender, TimeSource(full.time), 30s), told);
    full.io.poll();
    ASSERT_TRUE(full.take_one());
    full.io.poll();
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->ok());
    full.queue.receiver.close();
    std::optional<Status> closed;
    spawn_into(full.io, tell_config_changed(full.queue.sender, TimeSource(full.time), 30s), closed);
    full.io.poll();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->ok());
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
