/*
 * Exercises LifecycleLock as an awaitable lock whose hold lives in a movable Guard. One test lets
 * eight coroutines contend on four threads and counts how many are inside together; the other
 * keeps the lock through try_lock and watches a single waiter. The futures from co_spawn join the
 * coroutines, so the final checks run after they have ended.
 */
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "spaces/lifecycle_lock.h"

namespace quorvel::app_lib::spaces {
namespace {

namespace asio = boost::asio;

TEST(LifecycleLock, OneHolderAtATimeAcrossThreadsAndEveryWaiterGetsItsTurn) {
  asio::thread_pool pool(4);
  LifecycleLock lock;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  std::atomic<int> done = 0;
  auto holder = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 50; ++round) {
      LifecycleLock::Guard guard = co_await lock.lock();
      const int now = ++inside;
      int seen = most_inside.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
      // Two holders at once would leave 2 in most_inside.
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      // Hand the thread to others while holding, so that they queue up.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --inside;
    }
    ++done;
  };
  std::vector<std::future<void>> ends;
  for (int i = 0; i < 8; ++i) ends.push_back(asio::co_spawn(pool, holder(), asio::use_future));
  // A waiter that is never resumed makes this hang rather than fail an expectation.
  for (auto& end : ends) end.get();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_TRUE(lock.try_lock().holds()) << "the lock was left held";
}

TEST(LifecycleLock, AWaiterResumesOnlyWhenTheHolderDropsItsGuard) {
  asio::thread_pool pool(2);
  LifecycleLock lock;
  LifecycleLock::Guard held = lock.try_lock();
  ASSERT_TRUE(held.holds());
  EXPECT_FALSE(lock.try_lock().holds());

  std::atomic<bool> resumed = false;
  std::future<void> waiter = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        LifecycleLock::Guard guard = co_await lock.lock();
        resumed = true;
      },
      asio::use_future);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(resumed.load());

  LifecycleLock::Guard moved = std::move(held);  // moving keeps the hold
  EXPECT_FALSE(held.holds());
  EXPECT_FALSE(lock.try_lock().holds());
  // Assigning an empty guard gives up the hold that moved had, and so lets the waiter's co_await
  // finish.
  moved = LifecycleLock::Guard();
  waiter.get();
  EXPECT_TRUE(resumed.load());
  EXPECT_TRUE(lock.try_lock().holds());
}

}  // namespace
}  // namespace quorvel::app_lib::spaces
