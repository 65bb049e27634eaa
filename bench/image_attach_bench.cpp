// Attaching a 32 MiB image (the largest accepted) to an item: the image row,
// the counter step and the image_add op with the bytes' SHA-256, in one
// transaction on a space file. Beside it, a bare INSERT + COMMIT of the same
// blob into a plain table, the floor that SQLite itself sets.
//
// Besides time, each benchmark reports how much the process's resident set
// grew above its level before the call (peak_extra_MiB, from VmHWM after
// resetting it through /proc/self/clear_refs; the caller's 32 MiB buffer is
// already counted in the baseline) and SQLite's own heap high-water mark
// (sqlite_heap_peak_MiB). Both divided by 32 tell how many times the bytes
// are held at once beyond the caller's buffer. Run alone for clean figures:
//   bench/quorvel_bench --benchmark_filter=Image
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_space.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "images/images.h"

namespace {

using namespace quorvel;

constexpr double MIB = 1024.0 * 1024.0;

using bench_support::BenchSpace;
using bench_support::must;

// One line of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Lowers the resident-set high-water mark to the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Tracks the largest growth of the resident set and of SQLite's heap during
// the measured calls.
struct PeakMemory {
  double rss_extra_kib = 0;
  double sqlite_peak_bytes = 0;
  double rss_before_kib = 0;
  sqlite3_int64 sqlite_before = 0;

  void before_call() {
    reset_peak_rss();
    rss_before_kib = status_kib("VmRSS");
    sqlite_before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
  }
  void after_call() {
    rss_extra_kib = std::max(rss_extra_kib, status_kib("VmHWM") - rss_before_kib);
    sqlite_peak_bytes = std::max(
        sqlite_peak_bytes, static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before));
  }
  void report(benchmark::State& state) const {
    state.counters["peak_extra_MiB"] = rss_extra_kib / 1024.0;
    state.counters["sqlite_heap_peak_MiB"] = sqlite_peak_bytes / MIB;
  }
};


// Incompressible bytes, touched so they are resident before measuring.
std::vector<unsigned char> image_bytes() {
  std::vector<unsigned char> data(images::MAX_IMAGE_BYTES);
  std::mt19937_64 random(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t word = random();
    for (int b = 0; b < 8; ++b) data[i + static_cast<size_t>(b)] = static_cast<unsigned char>(word >> (8 * b));
  }
  data[0] = 0x89;  // a PNG's first byte, for the look of it
  return data;
}

void BM_AttachImage32MiB(benchmark::State& state) {
  BenchSpace space("image");
  std::string item = must(space.conn.query_text(
                              "INSERT INTO items (id, content, stage, created_at, updated_at, "
                              "born_stage, born_device) VALUES (?1, '配图', 'inbox', "
                              "'2026-09-01T08:00:00Z', '2026-09-01T08:00:00Z', 'inbox', "
                              "(SELECT value FROM sync_meta WHERE key = 'device_id')) RETURNING id",
                              clock::new_ulid()))
                         .value();
  std::vector<unsigned char> data = image_bytes();
  PeakMemory peak;
  for (auto _ : state) {
    peak.before_call();
    auto attached = images::attach(space.conn, space.clock, item, data, "image/png");
    peak.after_call();
    if (!attached) {
      state.SkipWithError(attached.error().message.c_str());
      break;
    }
    state.PauseTiming();
    must(images::remove(space.conn, space.clock, attached->id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  peak.report(state);
}
BENCHMARK(BM_AttachImage32MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareBlobInsert32MiB(benchmark::State& state) {
  BenchSpace space("image");
  must(space.conn.exec("CREATE TABLE bare (id INTEGER PRIMARY KEY, data BLOB NOT NULL)"));
  std::vector<unsigned char> data = image_bytes();
  PeakMemory peak;
  for (auto _ : state) {
    peak.before_call();
    must(space.conn.exec("BEGIN"));
    auto stmt = must(space.conn.prepare("INSERT INTO bare (id, data) VALUES (1, ?1)"));
    must(stmt.bind_blob(1, data.data(), data.size()));
    must(stmt.run());
    stmt = db::Statement();
    must(space.conn.exec("COMMIT"));
    peak.after_call();
    state.PauseTiming();
    must(space.conn.exec("DELETE FROM bare"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  peak.report(state);
}
BENCHMARK(BM_BareBlobInsert32MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
