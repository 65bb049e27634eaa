// The coordinator's time: wall time for the automatic schedule and its
// stamps, monotonic time for the minimum interval between automatic
// attempts. Real clocks by default; tests give virtual ones. Copyable;
// the functions are called from whatever thread runs a job.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel::backup::coordinator {

struct BackupClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

}  // namespace quorvel::backup::coordinator
