/*
 * Folds bursts of notices into single callbacks on a worker thread. Callers raise a counter under
 * the mutex and wake the worker, which keeps restarting a timed wait until no notice arrives
 * during it, then runs the callback.
 */
#include "window_state/debounced_saver.h"

namespace quorvel::app_lib::window_state {

DebouncedSaver::DebouncedSaver(std::chrono::milliseconds quiet, std::function<void()> on_quiet)
    : quiet_(quiet), on_quiet_(std::move(on_quiet)), thread_([this] { run(); }) {}

// Joining waits for a callback already running, so the destructor must not run on the saver's own
// thread.
DebouncedSaver::~DebouncedSaver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DebouncedSaver::notify() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  wake_.notify_all();
}

void DebouncedSaver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_ > 0; });
    if (stopping_) return;
    pending_ = 0;
    // Every notice within the quiet period starts the period afresh.
    for (;;) {
      bool noticed = wake_.wait_for(lock, quiet_, [this] { return stopping_ || pending_ > 0; });
      if (stopping_) return;
      if (!noticed) break;
      pending_ = 0;
    }
    // The callback runs unlocked so that notify never waits for it; a notice arriving meanwhile
    // stays in pending_ and starts the next round.
    lock.unlock();
    on_quiet_();
    lock.lock();
  }
}

}  // namespace quorvel::app_lib::window_state
