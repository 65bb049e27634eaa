// Compaction of a space of 100,000 items and 1,000,000 ops, beside VACUUM
// INTO of the same file (the other whole-file rewrite a space knows). The
// goal is compaction's peak memory within twice the database file's size.
//
// The space is filled in bulk (one transaction of set-based inserts), not
// through the notebook: every item is an inbox idea born by one create op
// and edited nine times by content set_field ops, its row holding the last
// content. The create payload and the row's other columns are copied from
// an idea captured by the notebook in a scratch space, so the bulk space
// passes the strict battery; that is checked once before any timing. The
// space is built once and copied for every run, since compaction rewrites
// it.
//
// Memory, per run: peak_extra_MiB is how far the resident set rose above
// its level before the call (VmHWM after resetting it through
// /proc/self/clear_refs), sqlite_heap_peak_MiB is SQLite's own heap
// high-water mark within it, db_MiB the file's size and peak_per_db their
// ratio (the goal: at most 2). Run alone for clean figures:
//   bench/quorvel_bench --benchmark_filter=Compaction
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_space.h"
#include "epoch/compact.h"
#include "notes/ideas.h"
#include "sync/boot/battery.h"

namespace {

using namespace quorvel;
using bench_support::must;

constexpr int64_t kItems = 100'000;
constexpr int64_t kOpsPerItem = 10;  // one create, nine content edits
constexpr const char* kBulkDevice = "01HZZZZZZZZZZZZZZZZZZZZZZB";
constexpr double kMiB = 1024.0 * 1024.0;

// One line of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

struct PeakMemory {
  double rss_extra_kib = 0;
  double sqlite_peak_bytes = 0;
  double rss_before_kib = 0;
  sqlite3_int64 sqlite_before = 0;

  void before_call() {
    std::ofstream("/proc/self/clear_refs") << "5";
    rss_before_kib = status_kib("VmRSS");
    sqlite_before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
  }
  void after_call() {
    rss_extra_kib = std::max(rss_extra_kib, status_kib("VmHWM") - rss_before_kib);
    sqlite_peak_bytes = std::max(
        sqlite_peak_bytes, static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before));
  }
  void report(benchmark::State& state, double db_bytes) const {
    state.counters["peak_extra_MiB"] = rss_extra_kib / 1024.0;
    state.counters["sqlite_heap_peak_MiB"] = sqlite_peak_bytes / kMiB;
    state.counters["db_MiB"] = db_bytes / kMiB;
    state.counters["peak_per_db"] = rss_extra_kib * 1024.0 / db_bytes;
  }
};

// The create payload and row of one idea as the notebook writes them.
struct IdeaTemplate {
  std::string payload;
  std::string row;  // the items row as a JSON object
};

IdeaTemplate capture_template() {
  bench_support::BenchSpace scratch("compaction-template");
  std::string id = must(notes::capture(scratch.conn, scratch.clock, "模板"));
  IdeaTemplate t;
  t.payload = must(scratch.conn.query_text(
                       "SELECT payload FROM oplog WHERE entity = 'item' AND kind = 'create'"))
                  .value();
  t.row = must(scratch.conn.query_text(
                   "SELECT json_object('stage', stage, 'created_at', created_at, 'updated_at', "
                   "updated_at, 'born_stage', born_stage, 'born_device', born_device) "
                   "FROM items WHERE id = ?1",
                   id))
              .value();
  return t;
}

// The space every run starts from, its WAL folded into the main file so
// that the file alone is the whole space.
struct Fixture {
  bench_support::BenchSpace space{"compaction-fixture"};
  double bytes = 0;

  Fixture() {
    const IdeaTemplate t = capture_template();
    db::Connection& conn = space.conn;
    must(conn.exec("BEGIN"));
    must(conn.exec("INSERT INTO sync_replay_active (flag) VALUES (1)"));
    // Op k (from 1) of item i is seq i * 10 + k; the HLC's milliseconds
    // follow the seq, so seq order and HLC order agree. Hex digits are all
    // Crockford characters, so printf makes valid ids. The contents read
    // like short notes (about 100 bytes).
    must(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1), "
        "k(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM k WHERE k < ?2) "
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "SELECT printf('%026X', i * ?2 + k), "
        "printf('%013x-%08x-%s', 1600000000000 + i * ?2 + k, 0, ?3), 'item', "
        "printf('1%025X', i), CASE k WHEN 1 THEN 'create' ELSE 'set_field' END, "
        "CASE k WHEN 1 THEN json_set(?4, '$.content', printf('第%d条笔记第%d稿:读完一章,记下要点,明天接着整理。', i, k)) "
        "ELSE json_object('field', 'content', 'value', "
        "printf('第%d条笔记第%d稿:读完一章,记下要点,明天接着整理。', i, k)) END, "
        "i * ?2 + k FROM n, k",
        kItems, kOpsPerItem, std::string(kBulkDevice), t.payload));
    must(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
        "SELECT printf('1%025X', i), printf('第%d条笔记第%d稿:读完一章,记下要点,明天接着整理。', i, ?2), "
        "?3 ->> 'stage', json_extract(?4, '$.created_at'), ?3 ->> 'updated_at', "
        "json_extract(?4, '$.born_stage'), json_extract(?4, '$.born_device') FROM n",
        kItems, kOpsPerItem, t.row, t.payload));
    must(conn.exec("DELETE FROM sync_replay_active"));
    must(conn.exec("COMMIT"));
    auto certified = sync::boot::strict_battery(conn);
    if (!certified) {
      throw std::runtime_error("the bulk space fails the battery: " + certified.error().message);
    }
    must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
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
  PeakMemory memory;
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
  memory.report(state, db_bytes);
  state.counters["ops"] = static_cast<double>(kItems * kOpsPerItem);
  state.counters["items"] = static_cast<double>(kItems);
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
