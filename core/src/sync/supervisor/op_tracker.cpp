/*
 * Counts running commands under one mutex, so that a reset can sleep in wait_idle_until() until
 * the last leave() wakes it.
 */
#include "sync/supervisor/op_tracker.h"

#include "base/bug.h"

namespace quorvel::sync::supervisor {

void OpTracker::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void OpTracker::leave() {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (running_ == 0) raise_bug("长命令计数已为 0 却又退出一个(必是 bug)");
    idle = --running_ == 0;
  }
  // Notified after unlocking, so a woken waiter need not block on the mutex; going from 2 to 1
  // wakes nobody.
  if (idle) idle_.notify_all();
}

void OpTracker::set_closing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

bool OpTracker::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool OpTracker::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

}  // namespace quorvel::sync::supervisor
