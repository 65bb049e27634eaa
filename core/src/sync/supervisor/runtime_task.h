// The sync runtime task of one space: the body the application gives the
// supervisor (a coroutine over the runtime's Transport), started on the
// shared run time, and the handle through which the reset waits for it.
//
// The body must never block a thread of the run time: it waits only through
// the asynchronous waits of its Transport. It is expected to end soon after
// the shutdown watch is set, and to drop the Transport when it ends.
//
// Thread safety: the handle may be waited on from any thread; the task
// settles it from the run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sync/transport/transport.h"

namespace quorvel::sync::supervisor {

// The run loop of a space runtime; empty when the application runs none.
using RuntimeBody = std::function<boost::asio::awaitable<void>(transport::Transport)>;

// How a runtime task ended: normally, or by an exception whose text this is.
struct TaskEnd {
  std::optional<std::string> failure;
};

class RuntimeTask {
 public:
  // Starts `body(transport)` on `rt`. An exception out of the body ends the
  // task with its text as the failure.
  static RuntimeTask start(const boost::asio::any_io_executor& rt, const RuntimeBody& body,
                           transport::Transport transport);

  // How the task ended, once it has; nullopt when `deadline` passed first.
  std::optional<TaskEnd> wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool finished() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::optional<TaskEnd> end;  // guarded by mutex
  };
  explicit RuntimeTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::sync::supervisor
