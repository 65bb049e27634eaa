// The coordinator's time: wall time for the automatic schedule and its
// stamps, monotonic time for the minimum interval between automatic
// attempts, and the sleep of the automatic-backup timer between its ticks.
// Real clocks by default; tests give virtual ones. Copyable; the functions
// are called from whatever thread runs a job or the timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace quorvel::backup::coordinator {

struct BackupClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Waits for the duration; false when the wait ended because a stop was
  // requested (the timer then ends), true when the time has passed.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep = [](std::stop_token stop,
                                                                              std::chrono::milliseconds span) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, span, [] { return false; });
    return !stop.stop_requested();
  };
};

}  // namespace quorvel::backup::coordinator
