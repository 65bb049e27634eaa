#include "sync/transport/common/shutdown_watch.h"

#include <algorithm>
#include <utility>

namespace quorvel::sync::transport {

void ShutdownWatch::request() {
  std::vector<std::shared_ptr<detail::PendingWake>> waits;
  {
    std::lock_guard lock(mutex_);
    requested_.store(true, std::memory_order_release);
    waits.swap(waits_);
  }
  for (const auto& wait : waits) wait->settle(Wake::Shutdown);
}

void ShutdownWatch::attach(std::shared_ptr<detail::PendingWake> wait) {
  {
    std::lock_guard lock(mutex_);
    if (!requested_.load(std::memory_order_acquire)) {
      // Waits settled by their notice or timer would pile up over a long
      // runtime life: drop them as new ones come.
      std::erase_if(waits_, [](const auto& w) { return w->settled(); });
      waits_.push_back(std::move(wait));
      return;
    }
  }
  wait->settle(Wake::Shutdown);
}

}  // namespace quorvel::sync::transport
