/*
 * Settles the race between a task installing its cancel action and another thread aborting it:
 * under the cell's mutex, either abort takes the stored action or set_cancel sees the request and
 * runs it.
 */
#include "sync/lan_net/task_handle.h"

#include <utility>

namespace quorvel::sync::lan_net {

void TaskHandle::abort() const {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cell->mutex);
    if (cell->finished || cell->abort_requested) return;
    cell->abort_requested = true;
    cancel = std::move(cell->cancel);
    cell->cancel = nullptr;
  }
  // Called after the lock is released, so the action may itself use this handle without
  // deadlocking.
  if (cancel) cancel();
}

bool TaskHandle::abort_requested() const {
  std::lock_guard lock(cell->mutex);
  return cell->abort_requested;
}

bool TaskHandle::finished() const {
  std::lock_guard lock(cell->mutex);
  return cell->finished;
}

void TaskHandle::set_cancel(std::function<void()> cancel) const {
  {
    std::lock_guard lock(cell->mutex);
    if (!cell->abort_requested) {
      cell->cancel = std::move(cancel);
      return;
    }
  }
  if (cancel) cancel();
}

void TaskHandle::mark_finished() const {
  std::lock_guard lock(cell->mutex);
  cell->finished = true;
  cell->cancel = nullptr;
}

}  // namespace quorvel::sync::lan_net
