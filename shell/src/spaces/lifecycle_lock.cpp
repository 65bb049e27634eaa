#include "spaces/lifecycle_lock.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::app_lib::spaces {

boost::asio::awaitable<LifecycleLock::Guard> LifecycleLock::lock() {
  std::shared_ptr<Handoff> handoff;
  {
    std::lock_guard guard(mutex_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    handoff = std::make_shared<Handoff>(co_await boost::asio::this_coro::executor, 1);
    waiters_.push_back(handoff);
  }
  // The release put the hold in the channel's one slot, so it arrives
  // whether or not this wait had begun.
  co_await handoff->async_receive(boost::asio::use_awaitable);
  co_return Guard(this);
}

LifecycleLock::Guard LifecycleLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

void LifecycleLock::release() {
  std::shared_ptr<Handoff> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->try_send(boost::system::error_code());
}

}  // namespace quorvel::app_lib::spaces
