// The one source of time of the sync runtimes: every runtime timer (ticks,
// deadlines, back-offs, offline waits) reads now() and waits through it.
// Built over the steady clock for the application; over a VirtualTime in
// tests, whose timers fire only when the test advances it, so no test
// waits for a real duration.
//
// A wait ends with Wake::Ready at its deadline, or with Wake::Shutdown as
// soon as the runtime's shutdown watch is set (at once when it already is).
//
// Thread safety: a TimeSource is a small value, copied into every runtime;
// all members may be called from any thread. A VirtualTime is shared by the
// copies made from it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>

#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/wake.h"

namespace quorvel::sync::transport {

using SteadyTime = std::chrono::steady_clock::time_point;

// Time that stands still until advanced. Starts at an arbitrary instant.
class VirtualTime {
 public:
  SteadyTime now() const;
  // Moves time on and fires, in deadline order, every timer whose deadline
  // is now reached (their handlers are posted, not run here).
  void advance(std::chrono::steady_clock::duration by);
  // Timers waiting for their deadline, not counting those ended by a
  // shutdown.
  size_t waiting() const;

  // Fires `wait` when time reaches `deadline` (posted at once when it
  // already has).
  void add(SteadyTime deadline, std::shared_ptr<detail::PendingWake> wait);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  SteadyTime now_ = SteadyTime(std::chrono::hours(1));
  std::multimap<SteadyTime, std::shared_ptr<detail::PendingWake>> timers_;
};

class TimeSource {
 public:
  // Real time: the steady clock.
  TimeSource() = default;
  explicit TimeSource(std::shared_ptr<VirtualTime> virtual_time) : virtual_(std::move(virtual_time)) {}

  SteadyTime now() const { return virtual_ ? virtual_->now() : std::chrono::steady_clock::now(); }

  // Completes at `deadline` (Wake::Ready) or on shutdown (Wake::Shutdown).
  // The watch must outlive the wait.
  template <class Token>
  auto async_wait_until(SteadyTime deadline, ShutdownWatch& shutdown, Token&& token) const {
    return boost::asio::async_initiate<Token, void(Wake)>(
        [this, deadline, &shutdown](auto handler) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_wait(std::move(executor), deadline, shutdown,
                     std::make_shared<detail::PendingWake>(std::move(handler)));
        },
        token);
  }

  template <class Token>
  auto async_wait_for(std::chrono::steady_clock::duration delay, ShutdownWatch& shutdown, Token&& token) const {
    return async_wait_until(now() + delay, shutdown, std::forward<Token>(token));
  }

 private:
  void start_wait(boost::asio::any_io_executor executor, SteadyTime deadline, ShutdownWatch& shutdown,
                  std::shared_ptr<detail::PendingWake> wait) const;

  std::shared_ptr<VirtualTime> virtual_;  // null for real time
};

}  // namespace quorvel::sync::transport
