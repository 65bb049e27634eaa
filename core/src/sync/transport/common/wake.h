// How an asynchronous wait of a space runtime ended, and the one pending
// wait behind each of them.
//
// Every wait a runtime makes (the op-log notice, a timer, the shutdown
// watch) completes exactly once, with Wake::Ready when what it waited for
// came, or with Wake::Shutdown as soon as the runtime's shutdown watch is
// set, whichever is first. Completion handlers never run inside the code
// that settles the wait: they are posted to the handler's own executor, so
// the update hook can settle a wait under the database lock.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace quorvel::sync::transport {

enum class Wake {
  Ready,     // the notice was raised, the deadline came
  Shutdown,  // the runtime was asked to exit
};

namespace detail {

// One wait in progress. Whoever settles it first (the notice, the timer or
// the shutdown watch) posts the handler; later settles do nothing.
//
// Thread safety: settle may be called from any thread, any number of times.
class PendingWake {
 public:
  template <class Handler>
  explicit PendingWake(Handler handler)
      // Keeps the handler's executor (an io_context in tests) from running
      // out of work while the wait is pending.
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  PendingWake(const PendingWake&) = delete;
  PendingWake& operator=(const PendingWake&) = delete;

  // Called by the winning settle with Wake::Shutdown, to release what the
  // wait still holds elsewhere (a real timer). Set before the wait is
  // published to anyone who may settle it.
  void on_shutdown(std::function<void()> release) { release_ = std::move(release); }

  // Posts the handler with `wake`; true for the one call that did.
  bool settle(Wake wake) {
    if (settled_.exchange(true, std::memory_order_acq_rel)) return false;
    // Posted through the handler's own executor, taken when the wait began
    // (the type-erased handler's executor cannot promise never to block).
    boost::asio::any_io_executor executor = std::move(work_);
    boost::asio::post(executor, boost::asio::append(std::move(handler_), wake));
    if (wake == Wake::Shutdown && release_) release_();
    release_ = nullptr;
    return true;
  }

  bool settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> settled_{false};
  // Touched only by the constructor and the winning settle.
  boost::asio::any_io_executor work_;
  boost::asio::any_completion_handler<void(Wake)> handler_;
  std::function<void()> release_;
};

}  // namespace detail
}  // namespace quorvel::sync::transport
