// Joining a space by code through the real quorvel-relay program on
// loopback, beside its bare baseline, in one run:
//
// - BM_JoinBaselineImportSnapshot: import_snapshot of the source space's
//   snapshot into a fresh space, alone (no pairing, no transfer, no
//   publishing).
// - BM_JoinSpaceThroughRelay: "join_space" on a fresh application in
//   normal mode, from the call until its answer: the pairing with the
//   source (an application in test mode whose account lives on the
//   relay), the staging runtime's download of the snapshot and its import,
//   publishing the space and bringing it up. of_import is its time over
//   the baseline's.
//
// The source holds QUORVEL_JOIN_BENCH_ITEMS inbox ideas (2,000 unless set;
// the figure to report is for 100,000), each born by a create op and
// edited once. Run them together so that the share is reported:
//   QUORVEL_JOIN_BENCH_ITEMS=100000 bench/quorvel_shell_bench --benchmark_filter=Join
// Each join uses one device seat of the source's account: one iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bench_space.h"
#include "bulk_ideas.h"
#include "clock/ulid.h"
#include "db/private_temp_dir.h"
#include "dispatch/dispatcher.h"
#include "setup/open_spaces.h"
#include "support/relay_process.h"
#include "sync/boot/import_snapshot.h"
#include "sync/boot/make_snapshot.h"

// A namespace of its own: the benchmarks are built in unity batches.
namespace quorvel::join_space_bench {
namespace {

namespace fs = std::filesystem;
using app_lib::dispatch::Json;
using bench_support::must;
using Clock = std::chrono::steady_clock;

int64_t items() {
  const char* set = std::getenv("QUORVEL_JOIN_BENCH_ITEMS");
  return set ? std::atoll(set) : 2'000;
}

struct RemovedDir {
  fs::path path = fs::temp_directory_path() / ("quorvel-bench-join-" + clock::new_ulid());
  RemovedDir() { fs::create_directories(path); }
  ~RemovedDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One application without windows; remembers the last state each space's
// "sync-status" told.
struct BenchApp {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> states;  // guarded by mutex
  app_lib::Runtime runtime;
  app_lib::App app{port(), runtime};

  explicit BenchApp(const app_lib::setup::SetupPaths& paths) {
    app.state = app_lib::setup::open_spaces(app, paths, {"quorvel"}).state;
  }
  ~BenchApp() { app.state.reset(); }

  app_lib::ShellPort port() {
    app_lib::ShellPort shell = app_lib::silent_shell_port();
    shell.send_event = [this](std::optional<std::string_view>, std::string_view name, std::string payload) {
      if (name != "sync-status") return;
      const Json event = Json::parse(payload);
      std::lock_guard lock(mutex);
      states[event["space"].get<std::string>()] = event["status"].value("state", "");
      changed.notify_all();
    };
    return shell;
  }
  bool wait_for_state(const std::string& space, const std::string& state, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return states[space] == state; });
  }
  Json call(std::string_view name, const Json& args) {
    std::promise<app_lib::dispatch::CommandResult> answered;
    auto answer = answered.get_future();
    app_lib::dispatch::dispatch(app, name, args,
                                [&](app_lib::dispatch::CommandResult r) { answered.set_value(std::move(r)); });
    app_lib::dispatch::CommandResult result = answer.get();
    if (!result.ok()) throw std::runtime_error(std::string(name) + ": " + result.error().message);
    return *result;
  }
};

// The source's space file, filled once, and the time of the baseline.
struct Fixture {
  RemovedDir dir;
  fs::path space = dir.path / "source.sqlite3";
  double import_ms = 0;
  Fixture() {
    must(db::use_private_temp_dir(dir.path / ".sqlite-tmp"));
    db::Connection conn = must(db::open(space.string()));
    must(clock::Clock::load(conn));
    bench_support::fill_bulk_ideas(conn, {.items = items(), .ops_per_item = 2});
  }
};

Fixture& fixture() {
  static auto f = std::make_unique<Fixture>();
  return *f;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_JoinBaselineImportSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  fs::create_directories(f.dir.path / ".boot");
  const sync::boot::SnapshotFile snapshot = must(sync::boot::make_snapshot(f.space, f.dir.path / ".boot"));
  for (auto _ : state) {
    state.PauseTiming();
    auto joiner = std::make_unique<bench_support::BenchSpace>("join-baseline");
    fs::path received = f.dir.path / ".boot" / ("recv-" + clock::new_ulid() + ".sqlite3");
    fs::copy_file(snapshot.path, received);
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    auto imported = sync::boot::import_snapshot(joiner->conn, joiner->clock, received);
    f.import_ms = ms(Clock::now() - start);
    state.PauseTiming();
    if (!imported) state.SkipWithError(imported.error().message.c_str());
    fs::remove(received);
    joiner.reset();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items());
  state.counters["snapshot_MiB"] = static_cast<double>(snapshot.bytes) / (1 << 20);
  fs::remove(snapshot.path);
}
BENCHMARK(BM_JoinBaselineImportSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_JoinSpaceThroughRelay(benchmark::State& state) {
  Fixture& f = fixture();
  auto relay = relay::testing::RelayProcess::start();
  if (!relay) {
    state.SkipWithError("the relay did not start");
    return;
  }
  BenchApp source(app_lib::setup::SetupPaths{.test_db = f.space, .data_dir = {}, .config_dir = {}});
  source.call("sync_create_account", {{"spaceId", "main"}, {"serverUrl", relay->url()}});
  if (!source.wait_for_state("main", "online", std::chrono::seconds(60))) {
    state.SkipWithError("the source did not come online");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string code = source.call("sync_pair_start", {{"spaceId", "main"}});
    RemovedDir home;
    auto joiner = std::make_unique<BenchApp>(app_lib::setup::SetupPaths{
        .test_db = std::nullopt,
        .data_dir = [d = home.path]() -> Result<fs::path> { return d / "data"; },
        .config_dir = [d = home.path]() -> Result<fs::path> { return d / "config"; },
    });
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    const Json outcome =
        joiner->call("join_space", {{"serverUrl", relay->url()}, {"code", code}, {"attemptId", "bench"}});
    const double join_ms = ms(Clock::now() - start);
    state.PauseTiming();
    if (outcome.value("kind", "") != "integrated") state.SkipWithError(outcome.dump().c_str());
    if (f.import_ms > 0) state.counters["of_import"] = join_ms / f.import_ms;
    joiner.reset();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items());
}
BENCHMARK(BM_JoinSpaceThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quorvel::join_space_bench
