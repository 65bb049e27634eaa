// What the server session's runtime tests share: the shortened durations
// they run with on real time, the wait for a condition (looking again and
// again, never for a set time), and the readers of a runtime's op log and
// status, and the control requests a test asks and waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <future>

#include <boost/asio/any_io_executor.hpp>

#include "sync/supervisor/active_runtime.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/timing.h"

namespace quorvel::sync::transport::testing {

using namespace std::chrono_literals;

inline Timing quick_timing() {
  Timing t;
  t.tick = 200ms;
  t.backoff_first = 100ms;
  t.backoff_max = 400ms;
  return t;
}

// Waits until `done` holds, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using SpaceRuntime = std::shared_ptr<supervisor::ActiveRuntime>;

inline int64_t op_count(const SpaceRuntime& runtime) {
  std::lock_guard lock(runtime->db->mutex);
  auto count = runtime->db->value.query_int("SELECT COUNT(*) FROM oplog");
  return count && *count ? **count : -1;
}

// Every op's id; a set, so that the same op applied twice would still have
// to show up in op_count.
inline std::set<std::string> op_ids(const SpaceRuntime& runtime) {
  std::lock_guard lock(runtime->db->mutex);
  std::set<std::string> ids;
  auto stmt = runtime->db->value.prepare("SELECT op_id FROM oplog");
  if (!stmt) return ids;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    ids.insert(stmt->column_text(0));
  }
  return ids;
}

inline std::string state_of(const SpaceRuntime& runtime) { return runtime->status_copy().state; }
inline std::string error_of(const SpaceRuntime& runtime) { return runtime->status_copy().error.value_or(""); }

// Asks the runtime to stop and waits, for at most `limit`, for its task to
// end: whether it ended. The limit only bounds a broken runtime's wait.
inline bool stops_within(const SpaceRuntime& runtime, std::chrono::milliseconds limit) {
  auto task = runtime->take_task();
  if (!task) return false;
  runtime->shutdown->request();
  return task->wait_until(std::chrono::steady_clock::now() + limit).has_value();
}

// The devices of the roster in the status, or -1 while none is shown.
inline int roster_size(const SpaceRuntime& runtime) {
  std::lock_guard lock(runtime->status->mutex);
  return runtime->status->value.roster ? static_cast<int>(runtime->status->value.roster->size()) : -1;
}

// Queues the request `make` builds around a reply of T and waits for the
// answer: "ok", the failure text, or "closed" for a reply dropped
// unanswered.
template <class T, class Make>
std::string ask(const SpaceRuntime& runtime, const boost::asio::any_io_executor& ex,
                Make make) {
  auto reply = make_reply<T>(ex);
  if (runtime->control.try_send(make(std::move(reply.reply))) != ControlSend::Queued) return "not queued";
  auto answered = std::make_shared<std::promise<std::string>>();
  reply.wait->async_receive([answered](boost::system::error_code, std::optional<Result<T>> got) {
    answered->set_value(!got ? "closed" : got->ok() ? "ok" : got->error().message);
  });
  auto text = answered->get_future();
  if (text.wait_for(20s) != std::future_status::ready) return "no answer";
  return text.get();
}

inline std::string refresh(const SpaceRuntime& runtime, const boost::asio::any_io_executor& ex) {
  return ask<void>(runtime, ex, [](Reply<void> r) { return Control{Control::RosterRefresh{std::move(r)}}; });
}

inline std::string administer(const SpaceRuntime& runtime,
                       const boost::asio::any_io_executor& ex, std::string target, sync_proto::DeviceAction action) {
  return ask<void>(runtime, ex, [&](Reply<void> r) {
    return Control{Control::DeviceAdmin{std::move(target), action, std::move(r)}};
  });
}

}  // namespace quorvel::sync::transport::testing
