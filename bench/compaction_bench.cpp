// Compaction of a space of 100,000 items and 1,000,000 ops, beside VACUUM
// INTO of the same file (the other whole-file rewrite a space knows). The
// goal is compaction's peak memory within twice the database file's size.
//
// The space is filled in bulk (bulk_ideas.h): every item an inbox idea born
// by one create op and edited nine times by content set_field ops; it passes
// the strict battery. It is built once and copied for every run, since
// compaction rewrites it.
//
// Memory, per run (peak_memory.h): peak_extra_MiB is how far the resident
// set rose above its level before the call, sqlite_heap_peak_MiB SQLite's
// own heap high-water mark within it, db_MiB the file's size and
// peak_per_db their ratio (the goal: at most 2). Space databases are read
// through a memory map of up to 256 MiB, so the resident set also counts the
// file's pages as compaction (or VACUUM INTO) reads them. Run alone for clean figures:
//   bench/quorvel_bench --benchmark_filter=Compaction
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_space.h"
#include "bulk_ideas.h"
#include "peak_memory.h"
#include "epoch/compact.h"

namespace {

using namespace quorvel;
using bench_support::must;

// Notes of about 100 bytes, the way a user writes them.
constexpr const char* kNoteContent =
    "printf('第%d条笔记第%d稿:读完一章,记下要点,明天接着整理。', i, k)";
constexpr bench_support::BulkIdeas kShape{100'000, 10, kNoteContent};
constexpr double kCompactionMiB = 1024.0 * 1024.0;

void report_compaction(benchmark::State& state, const bench_support::PeakMemory& memory, double db_bytes) {
  state.counters["peak_extra_MiB"] = memory.rss_extra_kib / 1024.0;
  state.counters["sqlite_heap_peak_MiB"] = memory.sqlite_peak_bytes / kCompactionMiB;
  state.counters["db_MiB"] = db_bytes / kCompactionMiB;
  state.counters["peak_per_db"] = memory.rss_extra_kib * 1024.0 / db_bytes;
}

// The space every run starts from, its WAL folded into the main file so
// that the file alone is the whole space.
struct Fixture {
  bench_support::BenchSpace space{"compaction-fixture"};
  double bytes = 0;

  Fixture() {
    bench_support::fill_bulk_ideas(space.conn, kShape);
    must(space.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    bytes = static_cast<double>(std::filesystem::file_size(space.path));
  }
};

Fixture& fixture() {
  static auto made = std::make_unique<Fixture>();
  return *made;
}

// A fresh copy of the fixture, removed with its WAL files.
struct WorkCopy {
  std::filesystem::path path;
  db::Connection conn;

  WorkCopy() {
    path = fixture().space.path;
    path += ".work";
    remove_files();
    std::filesystem::copy_file(fixture().space.path, path);
    conn = must(db::open(path.string()));
  }
  ~WorkCopy() {
    conn = db::Connection();
    remove_files();
  }
  void remove_files() {
    for (const char* suffix : {"", "-wal", "-shm", ".vacuum"}) {
      std::filesystem::remove(path.string() + suffix);
    }
  }
};

template <class Rewrite>
void run_rewrite(benchmark::State& state, Rewrite rewrite) {
  const double db_bytes = fixture().bytes;
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<WorkCopy>();
    memory.before_call();
    state.ResumeTiming();
    Status done = rewrite(*copy);
    state.PauseTiming();
    memory.after_call();
    copy.reset();
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
  report_compaction(state, memory, db_bytes);
  state.counters["ops"] = static_cast<double>(kShape.items * kShape.ops_per_item);
  state.counters["items"] = static_cast<double>(kShape.items);
}

void BM_Compaction(benchmark::State& state) {
  run_rewrite(state, [&](WorkCopy& copy) -> Status {
    auto report = epoch::compact_inner(copy.conn);
    if (!report) return report.error();
    state.counters["baseline_ops"] = static_cast<double>(report->baseline_ops);
    return {};
  });
}

void BM_VacuumInto(benchmark::State& state) {
  run_rewrite(state, [](WorkCopy& copy) -> Status {
    return copy.conn.exec("VACUUM INTO '" + copy.path.string() + ".vacuum'");
  });
}

BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_VacuumInto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
