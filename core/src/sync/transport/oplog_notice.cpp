/*
 * Keeps the raise in a flag under the mutex, so it outlasts the notification itself.
 */
#include "sync/transport/oplog_notice.h"

namespace quorvel::sync::transport {

void OpLogNotice::raise() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  raised_.notify_one();
}

void OpLogNotice::wait() {
  std::unique_lock lock(mutex_);
  raised_.wait(lock, [&] { return pending_; });
  pending_ = false;
}

bool OpLogNotice::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate filters spurious wake-ups and finds a raise made before the call.
  if (!raised_.wait_for(lock, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace quorvel::sync::transport
