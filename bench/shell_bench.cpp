// The desktop shell's start-up and command round trip, without windows:
// - the set-up of spaces (writer lock, sweeps, opening, healing and
//   activating every space) on an empty data directory, beside five spaces
//   of 10,000 items each: what the first window waits for grows with the
//   data only through this step (goal: within 1.5x);
// - one small command through the dispatcher as the page bridge sends it:
//   argument text parsed, command run, result written back as text;
// - "capture_note" through the dispatcher on a space of 100,000 items,
//   beside notes::capture alone on the same kind of space (goal: within 2x);
// - "list_tasks" of 10,000 cards, result text included;
// - "add_item_image" of a 10 MiB image sent as Base64 (the main thread is
//   held for the decode and the write, nothing more).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "bench_space.h"
#include "bench_spaces_dir.h"
#include "clock/ulid.h"
#include "dispatch/dispatcher.h"
#include "setup/managed_state.h"
#include "setup/open_spaces.h"
#include "notes/ideas.h"
#include "commands/base64.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using bench_support::must;
using app_lib::dispatch::Json;
using bench_support::insert_ideas;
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

// An application in test mode on one database of the given items, and the
// answer of one command as the bridge would send it back.
struct BenchApp {
  fs::path dir = fs::temp_directory_path() / ("quorvel-bench-cmd-" + clock::new_ulid());
  app_lib::Runtime runtime;
  app_lib::App app{app_lib::silent_shell_port(), runtime};

  // `fill` runs on the new database before the set-up opens it.
  template <class Fill>
  explicit BenchApp(Fill fill) {
    fs::create_directories(dir);
    {
      db::Connection conn = must(db::open((dir / "test.sqlite3").string()));
      must(clock::Clock::load(conn));
      fill(conn);
    }
    app_lib::setup::SetupPaths paths{.test_db = dir / "test.sqlite3", .data_dir = {}, .config_dir = {}};
    app.state = app_lib::setup::open_spaces(app, paths, {"quorvel"}).state;
  }
  ~BenchApp() {
    app.state.reset();
    fs::remove_all(dir);
  }

  std::string call(std::string_view name, const std::string& args_text) {
    std::string answer;
    app_lib::dispatch::dispatch(app, name, Json::parse(args_text), [&](app_lib::dispatch::CommandResult r) {
      answer = r.ok() ? r->dump() : r.error().message;
    });
    return answer;
  }
};

void BM_CaptureNoteDispatched(benchmark::State& state) {
  BenchApp bench([](db::Connection& conn) { insert_ideas(conn, 100'000); });
  const std::string args = R"({"spaceId":"main","content":"an idea that came up on the way home"})";
  for (auto _ : state) benchmark::DoNotOptimize(bench.call("capture_note", args));
}
BENCHMARK(BM_CaptureNoteDispatched)->Unit(benchmark::kMicrosecond);

void BM_CaptureNoteCore(benchmark::State& state) {
  bench_support::BenchSpace space("capture");
  insert_ideas(space.conn, 100'000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(notes::capture(space.conn, space.clock, "an idea that came up on the way home")));
  }
}
BENCHMARK(BM_CaptureNoteCore)->Unit(benchmark::kMicrosecond);

void BM_ListTasksDispatched(benchmark::State& state) {
  BenchApp bench([](db::Connection& conn) {
    must(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, born_device) "
        "SELECT printf('T%07d', i), printf('task %d to get done', i), "
        "       CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' WHEN 2 THEN 'confirming' ELSE 'done' END, "
        "       '2026-09-01T00:00:00Z', '2026-09-01T00:00:00Z', printf('a%06d', i), "
        "       CASE i % 4 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' WHEN 2 THEN 'confirming' ELSE 'done' END, "
        "       (SELECT value FROM sync_meta WHERE key = 'device_id') FROM n"));
  });
  const std::string args = R"({"spaceId":"main"})";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string answer = bench.call("list_tasks", args);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListTasksDispatched)->Unit(benchmark::kMillisecond);

void BM_AddItemImage10MiB(benchmark::State& state) {
  BenchApp bench([](db::Connection& conn) { insert_ideas(conn, 1); });
  std::vector<unsigned char> image(10 * 1024 * 1024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  image[0] = 0x89;  // the bytes' kind is not checked; the media type is
  const std::string args = Json{{"spaceId", "main"}, {"itemId", "I0000001"}, {"mime", "image/png"},
                                {"dataB64", app_lib::base64::encode(image)}}
                               .dump();
  for (auto _ : state) {
    std::string answer = bench.call("add_item_image", args);
    if (answer.find("\"seq\"") == std::string::npos) state.SkipWithError(answer.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_AddItemImage10MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
