// TaskHandle: how the LAN code ends a task it started (a listener's serve
// task, a dial task, the accept loop) and asks whether it has ended. The run
// time has no abort of its own: the task installs a cancel action (cancel
// its socket's operations and close it, stop its timers, all posted to the
// task's strand), and the task unwinds at its next suspension point, so
// whatever it owns (a ConnGuard above all) is released exactly once, by the
// task itself. An abort asked for before the action is installed runs the
// action as soon as it is installed.
//
// Thread safety: every member may be called from any thread; copies share
// one state. The cancel action runs outside the handle's mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace quorvel::sync::lan_net {

struct TaskCell {
  std::mutex mutex;
  bool abort_requested = false;  // guarded by mutex
  bool finished = false;         // guarded by mutex
  std::function<void()> cancel;  // guarded by mutex; taken once by abort()
};

struct TaskHandle {
  std::shared_ptr<TaskCell> cell = std::make_shared<TaskCell>();

  // Asks the task to end: runs the cancel action once (now, or when it is
  // installed). Nothing happens to a task that has finished.
  void abort() const;
  bool abort_requested() const;
  bool finished() const;

  // For the task itself: installs its cancel action (running it at once
  // when an abort came first) and marks the end.
  void set_cancel(std::function<void()> cancel) const;
  void mark_finished() const;
};

}  // namespace quorvel::sync::lan_net
