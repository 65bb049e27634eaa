// The initial sync's two heavy steps on the bulk space of 100,000 items and
// 1,000,000 ops (bulk_ideas.h), each beside its bare baseline:
// - make_snapshot beside a bare VACUUM INTO of the same file;
// - import_snapshot beside opening that snapshot alone with PRAGMA
//   integrity_check; the counters give the import's phases (pre-copy
//   audits; copies with the post-copy audits; integrity check and marks);
// - one capture on the live space while make_snapshot runs on another
//   thread, beside a capture on an idle space (goal: within 3x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_space.h"
#include "bulk_ideas.h"
#include "db/private_temp_dir.h"
#include "notes/ideas.h"
#include "spaces/data_dir.h"
#include "sync/boot/battery.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/import_snapshot.h"
#include "sync/boot/make_snapshot.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvel-bench-boot-" + clock::new_ulid());
    bench_support::must(spaces::ensure_data_dir(d / ".boot"));
    // Before the first connection, as the set-up does.
    bench_support::must(db::use_private_temp_dir(d / ".sqlite-tmp"));
    return d;
  }();
  return dir;
}
// Static initialisation: no connection exists yet.
[[maybe_unused]] const fs::path& g_work_dir = work_dir();

struct Source {
  bench_support::BenchSpace space{"boot-source"};
  Source() { bench_support::fill_bulk_ideas(space.conn, {}); }
};

Source& source() {
  static auto s = std::make_unique<Source>();
  return *s;
}

void BM_MakeSnapshot(benchmark::State& state) {
  Source& s = source();
  for (auto _ : state) {
    auto made = sync::boot::make_snapshot(s.space.path, work_dir() / ".boot");
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      break;
    }
    state.PauseTiming();
    state.counters["MiB"] = static_cast<double>(made->bytes) / (1 << 20);
    fs::remove(made->path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MakeSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VacuumIntoBare(benchmark::State& state) {
  Source& s = source();
  for (auto _ : state) {
    fs::path into = work_dir() / ".boot" / "bare.sqlite3";
    auto done = s.space.conn.execute("VACUUM INTO ?1", into.string());
    if (!done) state.SkipWithError(done.error().message.c_str());
    state.PauseTiming();
    fs::remove(into);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VacuumIntoBare)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StrictBatteryOnSource(benchmark::State& state) {
  Source& s = source();
  for (auto _ : state) {
    if (auto r = sync::boot::strict_battery(s.space.conn); !r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_StrictBatteryOnSource)->Unit(benchmark::kMillisecond)->Iterations(1);

const sync::boot::SnapshotFile& made_once() {
  static const sync::boot::SnapshotFile file =
      bench_support::must(sync::boot::make_snapshot(source().space.path, work_dir() / ".boot"));
  return file;
}

// Step times of the running import, from the tests' step hook.
Clock::time_point g_steps[4];
void stamp(std::string_view step, sqlite3*) {
  int i = step == "import attached" ? 0 : step == "import copying" ? 1 : step == "import audited" ? 2
        : step == "import committing" ? 3 : -1;
  if (i >= 0) g_steps[i] = Clock::now();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ImportSnapshot(benchmark::State& state) {
  const sync::boot::SnapshotFile& file = made_once();
  for (auto _ : state) {
    state.PauseTiming();
    auto joiner = std::make_unique<bench_support::BenchSpace>("boot-joiner");
    fs::path received = work_dir() / ".boot" / ("boot-recv-" + clock::new_ulid() + ".sqlite3");
    fs::copy_file(file.path, received);
    sync::boot::set_step_hook_for_tests(stamp);
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    auto imported = sync::boot::import_snapshot(joiner->conn, joiner->clock, received);
    Clock::time_point end = Clock::now();
    state.PauseTiming();
    sync::boot::set_step_hook_for_tests(nullptr);
    if (!imported) state.SkipWithError(imported.error().message.c_str());
    state.counters["check_attach_ms"] = ms(g_steps[0] - start);
    state.counters["precopy_audits_ms"] = ms(g_steps[1] - g_steps[0]);
    state.counters["copy_postaudits_ms"] = ms(g_steps[2] - g_steps[1]);
    state.counters["integrity_marks_ms"] = ms(g_steps[3] - g_steps[2]);
    state.counters["commit_detach_ms"] = ms(end - g_steps[3]);
    Clock::time_point battery_start = Clock::now();
    (void)sync::boot::strict_battery(joiner->conn);
    state.counters["strict_battery_after_ms"] = ms(Clock::now() - battery_start);
    fs::remove(received);
    joiner.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenSnapshotIntegrityCheck(benchmark::State& state) {
  const sync::boot::SnapshotFile& file = made_once();
  for (auto _ : state) {
    db::Connection conn = bench_support::must(db::Connection::open(file.path.string(), SQLITE_OPEN_READONLY));
    auto text = conn.query_text("PRAGMA integrity_check");
    if (!text || text.value() != "ok") state.SkipWithError("integrity_check failed");
  }
}
BENCHMARK(BM_OpenSnapshotIntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(1);

// One capture on the source's own connection; with `busy`, while another
// thread makes snapshots of the same file without pause.
void capture_beside(benchmark::State& state, bool busy) {
  Source& s = source();
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::thread maker;
  if (busy) {
    maker = std::thread([&] {
      while (!stop) {
        auto made = sync::boot::make_snapshot(s.space.path, work_dir() / ".boot");
        if (made) fs::remove(made->path);
        ++snapshots;
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // well inside the first copy
  }
  for (auto _ : state) {
    auto id = notes::capture(s.space.conn, s.space.clock, "记一笔");
    if (!id) state.SkipWithError(id.error().message.c_str());
  }
  stop = true;
  if (maker.joinable()) maker.join();
}

void BM_CaptureWhileSnapshotting(benchmark::State& state) { capture_beside(state, true); }
void BM_CaptureIdle(benchmark::State& state) { capture_beside(state, false); }
BENCHMARK(BM_CaptureIdle)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_CaptureWhileSnapshotting)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
