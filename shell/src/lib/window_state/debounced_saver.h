// The saver of the notebook window's geometry: move and resize notices come
// in bursts (a drag, a live resize); the saver turns each burst into one
// save, once a quiet period (600 ms) has passed without a new notice. It
// runs on a thread of its own and never touches a window: `on_quiet` is
// expected to hand the save to the main thread.
//
// Thread safety: `notify` may be called from any thread; it never blocks
// for longer than a short lock. Dropping the saver stops its thread
// without a final save (a close saves on its own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::app_lib::window_state {

inline constexpr std::chrono::milliseconds QUIET_PERIOD{600};

class DebouncedSaver {
 public:
  DebouncedSaver(std::chrono::milliseconds quiet, std::function<void()> on_quiet);
  DebouncedSaver(const DebouncedSaver&) = delete;
  DebouncedSaver& operator=(const DebouncedSaver&) = delete;
  ~DebouncedSaver();

  // One move or resize happened.
  void notify();

 private:
  void run();

  std::chrono::milliseconds quiet_;
  std::function<void()> on_quiet_;
  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned pending_ = 0;   // notices not yet seen by the thread; guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts after every other member exists
};

}  // namespace quorvel::app_lib::window_state
