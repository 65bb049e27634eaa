// The shutdown watch of one space runtime: false at start, set once (by the
// reset) to ask the runtime to exit. Setting it completes at once every wait
// of the runtime that is pending on it, and every later one, with
// Wake::Shutdown: the op-log notice's waits, the timers of the runtime's
// TimeSource and async_wait here.
//
// Thread safety: all members may be called from any thread. The watch's
// mutex is held only to update its list of waits, never while a handler
// runs (handlers are posted).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "sync/transport/common/wake.h"

namespace quorvel::sync::transport {

class ShutdownWatch {
 public:
  // Sets the watch and wakes every wait attached to it. Idempotent.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Completes with Wake::Shutdown once the watch is set (at once when it
  // already is). The watch must outlive the wait.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(Wake)>(
        [this](auto handler) { attach(std::make_shared<detail::PendingWake>(std::move(handler))); }, token);
  }

  // Settles `wait` with Wake::Shutdown when the watch is set, now or later.
  // For the runtime's other waits; a wait settled otherwise is forgotten.
  void attach(std::shared_ptr<detail::PendingWake> wait);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  // Waits not known to be settled; guarded by mutex_, emptied by request.
  std::vector<std::shared_ptr<detail::PendingWake>> waits_;
};

}  // namespace quorvel::sync::transport
