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

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_space.h"
#include "peak_memory.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "images/images.h"

namespace {

using namespace quorvel;

constexpr double MIB = 1024.0 * 1024.0;

using bench_support::BenchSpace;
using bench_support::must;

using bench_support::PeakMemory;

void report(benchmark::State& state, const PeakMemory& peak) {
  state.counters["peak_extra_MiB"] = peak.rss_extra_kib / 1024.0;
  state.counters["sqlite_heap_peak_MiB"] = peak.sqlite_peak_bytes / MIB;
}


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
  report(state, peak);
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
  report(state, peak);
}
BENCHMARK(BM_BareBlobInsert32MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
