#include "sync/supervisor/runtime_task.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace quorvel::sync::supervisor {

namespace {

// The body runs inside this coroutine, so that a body that throws before
// its first suspension also ends the task with a failure; the Transport
// lives in this frame for the body's whole run.
boost::asio::awaitable<void> run_body(RuntimeBody body, transport::Transport transport) {
  co_await body(std::move(transport));
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知异常";
  }
}

}  // namespace

RuntimeTask RuntimeTask::start(const boost::asio::any_io_executor& rt, const RuntimeBody& body,
                               transport::Transport transport) {
  auto state = std::make_shared<State>();
  boost::asio::co_spawn(rt, run_body(body, std::move(transport)), [state](std::exception_ptr failure) {
    TaskEnd end;
    if (failure) end.failure = failure_text(failure);
    {
      std::lock_guard lock(state->mutex);
      state->end = std::move(end);
    }
    state->ended.notify_all();
  });
  return RuntimeTask(std::move(state));
}

std::optional<TaskEnd> RuntimeTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait_until(lock, deadline, [&] { return state_->end.has_value(); });
  return state_->end;
}

bool RuntimeTask::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->end.has_value();
}

}  // namespace quorvel::sync::supervisor
