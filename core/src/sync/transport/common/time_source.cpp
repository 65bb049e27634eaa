#include "sync/transport/common/time_source.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvel::sync::transport {

SteadyTime VirtualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualTime::advance(std::chrono::steady_clock::duration by) {
  std::vector<std::shared_ptr<detail::PendingWake>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    const auto end = timers_.upper_bound(now_);
    for (auto timer = timers_.begin(); timer != end; ++timer) due.push_back(std::move(timer->second));
    timers_.erase(timers_.begin(), end);
  }
  for (const auto& wait : due) wait->settle(Wake::Ready);
}

size_t VirtualTime::waiting() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [deadline, wait] : timers_) count += wait->settled() ? 0 : 1;
  return count;
}

void VirtualTime::add(SteadyTime deadline, std::shared_ptr<detail::PendingWake> wait) {
  {
    std::lock_guard lock(mutex_);
    if (deadline > now_) {
      timers_.emplace(deadline, std::move(wait));
      return;
    }
  }
  wait->settle(Wake::Ready);
}

void TimeSource::start_wait(boost::asio::any_io_executor executor, SteadyTime deadline, ShutdownWatch& shutdown,
                            std::shared_ptr<detail::PendingWake> wait) const {
  // Once anything can settle the wait, its handler may run on another
  // thread and end the frame that holds the watch and this time source:
  // what is needed afterwards is copied first, and the watch, touched
  // last, is given the wait before the timer is (a timer already due
  // settles it at once).
  const std::shared_ptr<VirtualTime> virtual_time = virtual_;
  std::shared_ptr<boost::asio::steady_timer> timer;
  if (!virtual_time) {
    timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    // A shutdown ends the wait at once; the timer is then cancelled on its
    // own executor (a timer is not safe to touch from two threads).
    wait->on_shutdown([timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  }
  shutdown.attach(wait);
  if (wait->settled()) return;  // the watch was set already
  if (virtual_time) {
    virtual_time->add(deadline, std::move(wait));
    return;
  }
  timer->async_wait([wait, timer](const boost::system::error_code&) { wait->settle(Wake::Ready); });
  // A shutdown between the attach and the timer's start posted its cancel
  // perhaps before the timer waited: cancel once more after it.
  if (wait->settled()) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace quorvel::sync::transport
