/*
 * Hands links from putting threads to the taking one in arrival order, under a mutex held only
 * while the deque or flag is touched.
 */
#include "sync/transport/common/adopted_link.h"

#include <utility>

namespace quorvel::sync::transport {

AdoptPut AdoptQueue::try_put(AdoptedLink link) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return AdoptPut::Closed;
    if (links_.size() >= kCapacity) return AdoptPut::Full;
    links_.push_back(std::move(link));
  }
  // Called after unlocking, so the callback may call try_take without deadlocking on mutex_.
  if (on_put_) on_put_();
  return AdoptPut::Taken;
}

std::optional<AdoptedLink> AdoptQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (links_.empty()) return std::nullopt;
  AdoptedLink link = std::move(links_.front());
  links_.pop_front();
  return link;
}

size_t AdoptQueue::size() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

void AdoptQueue::close() {
  // Outlives the lock, so the links are released after mutex_ is free.
  std::deque<AdoptedLink> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(links_);
  }
}

bool view_holds(LanActiveView& view, std::string_view peer) {
  std::lock_guard lock(view.mutex);
  return view.peers.contains(peer);
}

}  // namespace quorvel::sync::transport
