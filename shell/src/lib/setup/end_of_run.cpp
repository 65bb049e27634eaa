#include "setup/end_of_run.h"

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "setup/managed_state.h"
#include "sync/supervisor/space_supervisor.h"

namespace quorvel::app_lib::setup {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The spaces' sync runtimes end while the run time still carries them: a
// task left suspended on a stopped run time keeps its event queue open, and
// the space registry waits for that queue to close as the program ends.
void end_sync_runtimes(App& app, SteadyClock::time_point deadline, std::ostream& err) {
  if (!app.state || !app.state->spaces) return;
  for (const std::string& id : app.state->spaces->supervisor->stop_all(deadline)) {
    err << fmt::format("WARN 空间 {} 的同步任务未在时限内结束\n", id);
  }
}

void end_everything(App& app, SteadyClock::time_point deadline, std::ostream& err) {
  // The timer sends its notices through the windows: it is stopped (after
  // a running batch) while they still exist.
  if (app.auto_backup_timer.joinable()) {
    app.auto_backup_timer.request_stop();
    app.auto_backup_timer.join();
  }
  end_sync_runtimes(app, deadline, err);
  // Tasks still queued on the run time refer to the application: they end
  // before it goes. Joining waits for the blocking work that runs.
  app.runtime.async.stop();
  app.runtime.blocking.stop();
  app.runtime.async.join();
  app.runtime.blocking.join();
}

}  // namespace

void end_run_or_leave(App& app, std::chrono::milliseconds budget, int exit_code,
                      const std::function<void()>& before_leaving, std::ostream& err) {
  const SteadyClock::time_point deadline = SteadyClock::now() + budget;
  // The joins cannot be given a time limit, so they run on a thread of
  // their own that this one waits for, at most until the deadline.
  std::promise<void> ended;
  std::future<void> ending = ended.get_future();
  std::thread ender([&app, deadline, &err, done = std::move(ended)]() mutable {
    end_everything(app, deadline, err);
    done.set_value();
  });
  if (ending.wait_until(deadline) == std::future_status::ready) {
    ender.join();
    return;
  }
  // The ender still waits for the work and uses the application: neither
  // may be destroyed, so the process ends here.
  ender.detach();
  err << fmt::format("WARN 退出时还有工作在 {} 毫秒内没结束(备份或恢复做到一半?),不等它,直接退出:"
                     "它留下的明文副本由下次启动的清扫删掉\n",
                     budget.count());
  err.flush();
  if (before_leaving) before_leaving();
  std::_Exit(exit_code);
}

}  // namespace quorvel::app_lib::setup
