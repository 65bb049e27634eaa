#include "sync/transport/common/oplog_notice.h"

#include <utility>

#include "base/bug.h"

namespace quorvel::sync::transport {

void OpLogNotice::raise() {
  // A wake-up already stored is this one too: whoever stored it also woke
  // the waiter there was, and a later waiter takes it at once.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<detail::PendingWake> waiter = std::move(waiter_);
    if (waiter && pending_.exchange(false, std::memory_order_acq_rel) && !waiter->settle(Wake::Ready)) {
      // The shutdown watch settled the waiter first: keep the wake-up.
      pending_.store(true, std::memory_order_release);
    }
  }
  raised_.notify_one();
}

void OpLogNotice::start_wait(ShutdownWatch& shutdown, std::shared_ptr<detail::PendingWake> wait) {
  if (shutdown.requested()) {
    wait->settle(Wake::Shutdown);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (waiter_ && !waiter_->settled()) raise_bug("同一通知上同时挂了两个异步等待(必是 bug)");
    if (pending_.exchange(false, std::memory_order_acq_rel)) {
      waiter_.reset();
      wait->settle(Wake::Ready);
      return;
    }
    waiter_ = wait;
  }
  // After the wait is published to raise: a raise in between settles it
  // first, and the watch then only finds it settled.
  shutdown.attach(std::move(wait));
}

void OpLogNotice::wait() {
  std::unique_lock lock(mutex_);
  raised_.wait(lock, [&] { return pending_.exchange(false, std::memory_order_acq_rel); });
}

bool OpLogNotice::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return raised_.wait_for(lock, timeout, [&] { return pending_.exchange(false, std::memory_order_acq_rel); });
}

}  // namespace quorvel::sync::transport
