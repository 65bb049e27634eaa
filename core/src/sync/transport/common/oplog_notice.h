// The wake-up notice that tells a space's runtime the op log was written:
// the database update hook raises it for every op-log row (hook_oplog_writes)
// and the runtime waits on it before it looks for local ops to send. The
// engine slot's ops-changed notice is the same kind.
//
// The notice stores one pending wake-up. A raise wakes the waiter, or, when
// nobody waits, lets the next wait return at once; raises in between
// collapse into that one wake-up, so rows written while the runtime works
// count once and none is missed.
//
// The runtime waits with async_wait, which never blocks a thread: a raise
// posts the waiter's completion to the waiter's own executor. The blocking
// waits are for code off the run time (and tests).
//
// Thread safety: raise and the waits may be called from any thread; at most
// one asynchronous wait may be pending at a time. raise never runs a
// handler and takes the notice's own mutex only when it stores a new
// wake-up (a raise that finds one stored is one atomic exchange), so the
// update hook calls it with the database lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>

#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/wake.h"

namespace quorvel::sync::transport {

class OpLogNotice {
 public:
  void raise();

  // Completes with Wake::Ready when a wake-up is (or becomes) stored, taking
  // it, or with Wake::Shutdown once `shutdown` is set, which wins over a
  // stored wake-up (that one stays stored). The notice and the watch must
  // outlive the wait.
  template <class Token>
  auto async_wait(ShutdownWatch& shutdown, Token&& token) {
    return boost::asio::async_initiate<Token, void(Wake)>(
        [this, &shutdown](auto handler) {
          start_wait(shutdown, std::make_shared<detail::PendingWake>(std::move(handler)));
        },
        token);
  }

  // Waits until raised, then takes the raise.
  void wait();
  // wait(), giving up after `timeout`: true when a raise was taken.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  void start_wait(ShutdownWatch& shutdown, std::shared_ptr<detail::PendingWake> wait);

  // The stored wake-up. Set by raise without the mutex; taken (set false)
  // only with the mutex held.
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::condition_variable raised_;
  // The asynchronous waiter, if one waits; guarded by mutex_.
  std::shared_ptr<detail::PendingWake> waiter_;
};

}  // namespace quorvel::sync::transport
