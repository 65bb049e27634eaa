// The long-running commands in progress on one space (a space creation, a
// pairing join, an item move...), counted so that a reset of the space can
// wait until none runs any more. Which commands count themselves, and how
// they treat `closing`, is up to those commands; the reset sets `closing`
// and then waits for the count to reach zero.
//
// Thread safety: every member takes the tracker's own mutex; the waits
// release it while they sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvel::sync::supervisor {

class OpTracker {
 public:
  // One more command runs / one command ended (wakes the reset at zero).
  void enter();
  void leave();

  // Set by the reset: the space is going away.
  void set_closing();
  bool closing() const;

  // Waits until no command runs; false when `deadline` passed first.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  // Guarded by mutex_.
  size_t running_ = 0;
  bool closing_ = false;
};

}  // namespace quorvel::sync::supervisor
