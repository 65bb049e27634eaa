// The reset side of the supervisor: taking a space's slot back and waiting
// until its runtime has let go of everything.
#include <algorithm>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sync/supervisor/space_supervisor.h"

namespace quorvel::sync::supervisor {

namespace {

using Clock = std::chrono::steady_clock;

// Polls `let_go` every `poll` until it holds or `deadline` passes; true when
// it held.
template <class Test>
bool poll_until(Clock::time_point deadline, std::chrono::milliseconds poll, Test let_go) {
  for (;;) {
    if (let_go()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

}  // namespace

Result<ResetStart> SpaceSupervisor::begin_reset(std::string_view id, ResetTiming timing) {
  const uint64_t ticket = take_ticket();
  ResetToken token{std::string(id), ticket};
  std::shared_ptr<ActiveRuntime> runtime;
  {
    std::unique_lock lock(live_mutex_);
    auto slot = live_.find(id);
    if (slot == live_.end()) {
      // Nothing runs, nothing to wait for.
      live_.emplace(std::string(id), Resetting{ticket});
      return ResetStart{std::move(token), std::nullopt};
    }
    if (std::holds_alternative<Starting>(slot->second)) return fail(fmt::format("空间 {} 正在启动,无法重置", id));
    if (std::holds_alternative<Resetting>(slot->second)) return fail(fmt::format("空间 {} 已在重置中", id));
    runtime = std::move(std::get<Active>(slot->second).runtime);
    slot->second = Resetting{ticket};
  }
  QV_ASSIGN(db::Connection conn, wind_down(std::move(runtime), timing));
  return ResetStart{std::move(token), std::move(conn)};
}

Result<db::Connection> SpaceSupervisor::wind_down(std::shared_ptr<ActiveRuntime> runtime, ResetTiming timing) {
  const Clock::time_point deadline = Clock::now() + timing.deadline;
  const std::string id = runtime->id;
  runtime->ops->set_closing();
  drop_lan_seat(id, runtime->ticket);
  runtime->shutdown->request();

  if (!runtime->ops->wait_idle_until(deadline)) {
    return fail(fmt::format("空间 {} 有长命令未在时限内退出——空间保持封锁(重置未完成),重启应用后重试", id));
  }
  // A vetoed space has no task.
  if (std::optional<RuntimeTask> task = runtime->take_task()) {
    std::optional<TaskEnd> end = task->wait_until(deadline);
    if (!end) {
      return fail(fmt::format("空间 {} 传输任务未在时限内退出——空间保持封锁(重置未完成),重启应用后重试", id));
    }
    if (end->failure) std::cerr << fmt::format("WARN 空间 {} 传输任务异常退出(重置继续):{}\n", id, *end->failure);
  }
  if (!poll_until(deadline, timing.poll, [&] { return runtime.use_count() == 1; })) {
    return fail(fmt::format("空间 {} 的运行时仍被引用(有命令未放手)——空间保持封锁,重启应用后重试", id));
  }
  // The runtime record is ours alone now; what may still hold the
  // connection are the runtime task's leftovers and write locks in flight.
  spaces::SharedConnection db = runtime->db;
  runtime.reset();
  if (!poll_until(deadline, timing.poll, [&] { return db.use_count() == 1; })) {
    return fail(fmt::format("空间 {} 的库连接仍被引用(收尾任务未在时限内放手)——空间保持封锁,重启应用后重试", id));
  }
  return std::move(db->value);
}

}  // namespace quorvel::sync::supervisor
