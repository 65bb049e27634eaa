// The desktop shell's start-up and command round trip, without windows:
// - the set-up of spaces (writer lock, sweeps, opening, healing and
//   activating every space) on an empty data directory, beside five spaces
//   of 10,000 items each: what the first window waits for grows with the
//   data only through this step (goal: within 1.5x);
// - one small command through the dispatcher as the page bridge sends it:
//   argument text parsed, command run, result written back as text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "bench_space.h"
#include "bench_spaces_dir.h"
#include "clock/ulid.h"
#include "dispatch/dispatcher.h"
#include "setup/managed_state.h"
#include "setup/open_spaces.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using bench_support::must;
using app_lib::dispatch::Json;
using bench_support::prepared_data_dir;

app_lib::setup::SetupPaths paths_in(const fs::path& data_dir) {
  return app_lib::setup::SetupPaths{
      .test_db = std::nullopt,
      .data_dir = [data_dir]() -> Result<fs::path> { return data_dir; },
      .config_dir = [data_dir]() -> Result<fs::path> { return data_dir / "config"; },
  };
}

void BM_SetupOpenSpaces(benchmark::State& state) {
  const int spaces = static_cast<int>(state.range(0));
  fs::path data_dir = spaces == 0 ? fs::temp_directory_path() / ("quorvel-bench-empty-" + clock::new_ulid())
                                  : prepared_data_dir(spaces, 10'000);
  for (auto _ : state) {
    if (spaces == 0) {
      state.PauseTiming();
      fs::remove_all(data_dir);  // a first start: nothing on disk yet
      state.ResumeTiming();
    }
    app_lib::Runtime runtime;
    app_lib::App app(app_lib::silent_shell_port(), runtime);
    auto opened = app_lib::setup::open_spaces(app, paths_in(data_dir), {"quorvel"});
    benchmark::DoNotOptimize(opened.all_empty);
    state.PauseTiming();
    opened.state.reset();  // releases the writer lock for the next round
    state.ResumeTiming();
  }
  fs::remove_all(data_dir);
}
BENCHMARK(BM_SetupOpenSpaces)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatchRoundTrip(benchmark::State& state) {
  fs::path data_dir = fs::temp_directory_path() / ("quorvel-bench-dispatch-" + clock::new_ulid());
  app_lib::Runtime runtime;
  app_lib::App app(app_lib::silent_shell_port(), runtime);
  app.state = app_lib::setup::open_spaces(app, paths_in(data_dir), {"quorvel"}).state;
  const std::string args_text = R"({"spaceId":"main"})";
  for (auto _ : state) {
    Json args = Json::parse(args_text);
    std::string answer;
    app_lib::dispatch::dispatch(app, "sync_status", std::move(args),
                                [&](app_lib::dispatch::CommandResult r) { answer = r->dump(); });
    benchmark::DoNotOptimize(answer);
  }
  app.state.reset();
  fs::remove_all(data_dir);
}
BENCHMARK(BM_DispatchRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
