// Memory figures of one measured call, for the benchmarks that have a
// memory goal: how far the resident set rose above its level before the
// call (VmHWM after resetting it through /proc/self/clear_refs), SQLite's
// own heap high-water mark within it, and, sampled by the caller while the
// call runs, the heap in use above the level before it. Each benchmark
// turns them into its own counters. Linux only.
#pragma once

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace quorvel::bench_support {

// One line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Bytes the allocator has handed out and not got back, mapped blocks too.
inline double heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// The largest figures over every measured call of a run.
struct PeakMemory {
  double rss_extra_kib = 0;
  double sqlite_peak_bytes = 0;
  double sampled_heap_bytes = 0;

  void before_call() {
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM down to VmRSS
    rss_before_kib_ = status_kib("VmRSS");
    heap_before_ = heap_in_use();
    sqlite_before_ = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
  }
  void sample_heap() { sampled_heap_bytes = std::max(sampled_heap_bytes, heap_in_use() - heap_before_); }
  void after_call() {
    rss_extra_kib = std::max(rss_extra_kib, status_kib("VmHWM") - rss_before_kib_);
    sqlite_peak_bytes = std::max(
        sqlite_peak_bytes, static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before_));
  }

 private:
  double rss_before_kib_ = 0;
  double heap_before_ = 0;
  sqlite3_int64 sqlite_before_ = 0;
};

}  // namespace quorvel::bench_support
