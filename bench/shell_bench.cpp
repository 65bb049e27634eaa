// The desktop shell's start-up and command round trip, without windows:
// - the set-up of spaces (writer lock, sweeps, opening, healing and
//   activating every space) on an empty data directory, beside five spaces
//   of 10,000 items each: what the first window waits for grows with the
//   data only through this step (goal: within 1.5x);
// - one small command through the dispatcher as the page bridge sends it:
//   argument text parsed, command run, result written back as text;
// - "capture_note" through the dispatcher on a space of 100,000 items,
//   beside notes::capture alone on the same kind of space (goal: within 2x);
// - "list_tasks" of 10,000 cards, result text included, beside the answer
//   against the latest token after one title changed;
// - "list_ideas" of 10,000 ideas as a whole, beside the answer against the
//   latest token after one new idea (the inbox's refresh after a capture
//   or a synced idea), result text included, and the read of the rows
//   alone that both stand on; the other reads of an inbox refresh, each
//   at 0 and 10,000 ideas;
// - "add_item_image" of a 10 MiB image sent as Base64 (the main thread is
//   held for the decode and the write, nothing more);
// - "create_space" to the new space's first status event, beside
//   spaces::create_space alone; "reset_space" of a space of 100,000 items,
//   beside deleting its files; "move_item_to_space" of a task with 8 images
//   of 1 MiB, beside export_item and import alone: each command's cost over
//   the storage work it wraps (the lifecycle lock, the hop to the blocking
//   pool, the activation or the wind-down);
// - "backup_run" on a space of QUORVEL_BACKUP_RUN_BENCH_MIB MiB of images
//   (default 64), beside backup::engine::backup_all alone on a space of
//   the same size: the command's cost over the backup (the coordinator's
//   admission, the settings read, the hop to the blocking pool, the report).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <set>

#include "backup/engine/backup_all.h"
#include "bench_space.h"
#include "bulk_images.h"
#include "bench_spaces_dir.h"
#include "clock/ulid.h"
#include "dispatch/dispatcher.h"
#include "setup/managed_state.h"
#include "setup/open_spaces.h"
#include "notes/ideas.h"
#include "repo/ideas.h"
#include "commands/base64.h"
#include "db/private_temp_dir.h"
#include "images/images.h"
#include "move_item/export.h"
#include "move_item/import.h"
#include "move_item/package.h"
#include "spaces/create.h"
#include "spaces/native_file_key.h"
#include "spaces/integrate.h"
#include "spaces/reset.h"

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
    // The space's connection may still be closing on its runtime's thread,
    // taking its -shm file while the walk runs; what it leaves goes with
    // the temporary directory.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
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

// Arg 0: the whole list every time; arg 1: asked with the latest token
// after one title changed, so the answer carries that card alone (the
// board's refresh after an edit made elsewhere).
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
  const bool delta = state.range(0) == 1;
  std::string token;
  if (delta) token = Json::parse(bench.call("list_tasks", R"({"spaceId":"main","since":""})"))["token"];
  size_t bytes = 0;
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.call("rename_task", Json{{"spaceId", "main"}, {"id", "T0000001"}, {"title", "renamed " + std::to_string(++round)}}.dump());
    const std::string args = delta ? Json{{"spaceId", "main"}, {"since", token}}.dump() : R"({"spaceId":"main"})";
    state.ResumeTiming();
    std::string answer = bench.call("list_tasks", args);
    state.PauseTiming();
    bytes = answer.size();
    if (delta) {
      Json parsed = Json::parse(answer);
      if (!parsed.contains("changed")) state.SkipWithError(answer.substr(0, 200).c_str());
      token = parsed["token"];
    }
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListTasksDispatched)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 0: the whole list every time; arg 1: asked with the latest token
// after one new idea, so the answer carries that idea and the new order.
void BM_ListIdeasDispatched(benchmark::State& state) {
  BenchApp bench([](db::Connection& conn) { insert_ideas(conn, 10'000); });
  const bool delta = state.range(0) == 1;
  std::string token;
  if (delta) token = Json::parse(bench.call("list_ideas", R"({"spaceId":"main","since":""})"))["token"];
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.call("capture_note", R"({"spaceId":"main","content":"one more"})");
    const std::string args = delta ? Json{{"spaceId", "main"}, {"since", token}}.dump() : R"({"spaceId":"main"})";
    state.ResumeTiming();
    std::string answer = bench.call("list_ideas", args);
    state.PauseTiming();
    bytes = answer.size();
    if (delta) {
      Json parsed = Json::parse(answer);
      if (!parsed.contains("changed")) state.SkipWithError(answer.substr(0, 200).c_str());
      token = parsed["token"];
    }
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListIdeasDispatched)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reads an inbox refresh makes beside "list_ideas", one each, at 0 and
// 10,000 ideas (arg 0 names the command below): what a refresh after a
// capture costs the main thread besides the list itself.
const char* const kInboxSideReads[] = {"change_stamp", "list_archived", "idea_stats", "list_topics",
                                       "item_comment_counts", "device_identity"};
void BM_InboxSideReads(benchmark::State& state) {
  const int64_t ideas = state.range(1);
  BenchApp bench([ideas](db::Connection& conn) { insert_ideas(conn, ideas); });
  const char* command = kInboxSideReads[state.range(0)];
  const std::string args = std::string(command) == "idea_stats"
                               ? R"({"spaceId":"main","weekStart":"2026-12-14T00:00:00.000Z"})"
                               : R"({"spaceId":"main"})";
  state.SetLabel(command);
  for (auto _ : state) benchmark::DoNotOptimize(bench.call(command, args));
}
BENCHMARK(BM_InboxSideReads)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 10'000}})
    ->Unit(benchmark::kMillisecond);

void BM_LiveIdeasRead(benchmark::State& state) {
  bench_support::BenchSpace space("live-ideas");
  insert_ideas(space.conn, 10'000);
  for (auto _ : state) benchmark::DoNotOptimize(must(repo::live_ideas(space.conn)));
}
BENCHMARK(BM_LiveIdeasRead)->Unit(benchmark::kMillisecond);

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

// An application in normal mode on a data directory of its own, whose
// shell port tells when a space's first "sync-status" event arrived.
struct NormalApp {
  // Removed last, once the run time's threads have let go of every file.
  struct RemovedDir {
    fs::path path = fs::temp_directory_path() / ("quorvel-bench-life-" + clock::new_ulid());
    ~RemovedDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removed;
  const fs::path dir = removed.path;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> reported;  // payloads of "sync-status", guarded by mutex
  app_lib::Runtime runtime;
  app_lib::App app{port(), runtime};

  NormalApp() { app.state = app_lib::setup::open_spaces(app, paths_in(dir), {"quorvel"}).state; }
  ~NormalApp() { app.state.reset(); }

  app_lib::ShellPort port() {
    app_lib::ShellPort shell = app_lib::silent_shell_port();
    shell.send_event = [this](std::optional<std::string_view>, std::string_view name, std::string payload) {
      if (name != "sync-status") return;
      std::lock_guard lock(mutex);
      reported.insert(Json::parse(payload)["space"].get<std::string>());
      changed.notify_all();
    };
    return shell;
  }
  void wait_for_status(const std::string& id) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reported.count(id) > 0; });
  }
  // A task command's answer, waited for.
  Json call(std::string_view name, const Json& args) {
    std::promise<app_lib::dispatch::CommandResult> answered;
    auto answer = answered.get_future();
    app_lib::dispatch::dispatch(app, name, args, [&](app_lib::dispatch::CommandResult r) { answered.set_value(std::move(r)); });
    app_lib::dispatch::CommandResult result = answer.get();
    if (!result.ok()) throw std::runtime_error(std::string(name) + ": " + result.error().message);
    return *result;
  }
};

void BM_CreateSpaceToFirstStatus(benchmark::State& state) {
  NormalApp bench;
  for (auto _ : state) {
    std::string id = bench.call("create_space", {{"name", "家庭"}})["id"];
    bench.wait_for_status(id);
  }
}
BENCHMARK(BM_CreateSpaceToFirstStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CreateSpaceCore(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("quorvel-bench-create-" + clock::new_ulid());
  fs::create_directories(dir);
  for (auto _ : state) benchmark::DoNotOptimize(must(spaces::create_space(dir, "家庭")));
  fs::remove_all(dir);
}
BENCHMARK(BM_CreateSpaceCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A new space of 100,000 ideas in the directory.
spaces::CreatedSpace big_space(const fs::path& dir) {
  spaces::CreatedSpace created = must(spaces::create_space(dir, "大空间"));
  db::Connection conn = must(db::open(created.path.string()));
  must(clock::Clock::load(conn));
  bench_support::insert_ideas(conn, 100'000);
  return created;
}

void BM_ResetSpace100kItems(benchmark::State& state) {
  NormalApp bench;
  const fs::path data_dir = *bench.app.state->spaces->data_dir;
  for (auto _ : state) {
    state.PauseTiming();
    const auto [id, path] = big_space(data_dir);
    auto integrated = app_lib::spaces::integrate_space(bench.app, *bench.app.state->spaces, id, path);
    if (std::holds_alternative<app_lib::spaces::IntegrateError>(integrated)) {
      state.SkipWithError(std::get<app_lib::spaces::IntegrateError>(integrated).text.c_str());
      break;
    }
    integrated = {};
    bench.wait_for_status(id);
    state.ResumeTiming();
    bench.call("reset_space", {{"spaceId", id}});
  }
}
BENCHMARK(BM_ResetSpace100kItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DeleteSpaceFiles100kItems(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("quorvel-bench-delete-" + clock::new_ulid());
  fs::create_directories(dir);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = big_space(dir).id;
    state.ResumeTiming();
    must(spaces::reset_space_files(dir, id));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_DeleteSpaceFiles100kItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A task with 8 images of 1 MiB each, in the space of `conn`.
void insert_pictured_task(db::Connection& conn, clock::Clock& clock, const std::string& id) {
  must(conn.execute(
      "INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, born_device) "
      "VALUES (?1, 'a task with pictures', 'todo', '2026-09-01T00:00:00Z', '2026-09-01T00:00:00Z', 'a0', 'todo', "
      "(SELECT value FROM sync_meta WHERE key = 'device_id'))",
      id));
  std::vector<unsigned char> image(1024 * 1024);
  for (int n = 0; n < 8; ++n) {
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>((i + n) * 2654435761u >> 24);
    image[0] = 0x89;
    must(images::attach(conn, clock, id, image, "image/png"));
  }
}

void BM_MoveItemWith8Images(benchmark::State& state) {
  NormalApp bench;
  std::string spaces_ids[2] = {"main", bench.call("create_space", {{"name", "家庭"}})["id"]};
  {
    auto locks = must(bench.app.state->spaces->supervisor->get("main"))->write_locks();
    insert_pictured_task(locks.conn, locks.clock, "T0000001");
  }
  std::string item = "T0000001";
  int from = 0;
  for (auto _ : state) {
    Json moved = bench.call("move_item_to_space",
                            {{"spaceId", spaces_ids[from]}, {"targetSpaceId", spaces_ids[1 - from]}, {"itemId", item}});
    if (moved["outcome"] != "moved") {
      state.SkipWithError(moved.dump().c_str());
      break;
    }
    item = moved["new_id"];
    from = 1 - from;
  }
}
BENCHMARK(BM_MoveItemWith8Images)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ExportAndImportWith8Images(benchmark::State& state) {
  bench_support::BenchSpace source("move-source");
  bench_support::BenchSpace target("move-target");
  insert_pictured_task(source.conn, source.clock, "T0000001");
  for (auto _ : state) {
    auto exported = must(move_item::export_item(source.conn, "T0000001"));
    auto& package = std::get<std::unique_ptr<move_item::MovePackage>>(exported);
    benchmark::DoNotOptimize(must(move_item::import(target.conn, target.clock, *package)));
  }
}
BENCHMARK(BM_ExportAndImportWith8Images)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

std::size_t backup_run_mib() {
  const char* text = std::getenv("QUORVEL_BACKUP_RUN_BENCH_MIB");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 64;
}

void BM_BackupRunCommand(benchmark::State& state) {
  NormalApp bench;
  {
    auto locks = must(bench.app.state->spaces->supervisor->get("main"))->write_locks();
    bench_support::attach_random_images(locks.conn, locks.clock, backup_run_mib());
  }
  const std::string code = bench.call("backup_begin_setup", {{"dir", nullptr}});
  bench.call("backup_confirm_setup", {{"code", code}});
  for (auto _ : state) {
    Json report = bench.call("backup_run", Json::object());
    if (report["made"].size() != 1) {
      state.SkipWithError(report.dump().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(report["made"][0]["path"].get<std::string>());
    state.ResumeTiming();
  }
  state.counters["space_MiB"] = static_cast<double>(backup_run_mib());
}
BENCHMARK(BM_BackupRunCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BackupAllAlone(benchmark::State& state) {
  bench_support::BenchSpace space("backup-run");
  bench_support::attach_random_images(space.conn, space.clock, backup_run_mib());
  const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-backups-" + clock::new_ulid());
  // The set-up of an earlier benchmark pointed SQLite's temporary files
  // into its own data directory, gone since.
  fs::create_directories(dir);
  must(db::use_private_temp_dir(dir / std::string(db::kPrivateTempDirName)));
  const spaces::SpaceDescriptor descriptor{"main", space.path, std::nullopt, space.clock.device_id, std::nullopt,
                                           must(spaces::native_file_key(space.path))};
  backup::config::BackupSettings settings;
  settings.dir = dir / "backups";
  for (std::size_t i = 0; i < settings.key.bytes.size(); ++i) settings.key.bytes[i] = static_cast<uint8_t>(i);
  if (!backup::engine::prepare_target(settings.dir).ok()) throw std::runtime_error("no backup directory");
  for (auto _ : state) {
    auto result = backup::engine::backup_all({&descriptor, 1}, settings, dir / ".backup-staging", "quorvel");
    if (result.outcomes.size() != 1 || !result.outcomes[0].made()) {
      state.SkipWithError("backup failed");
      break;
    }
    state.PauseTiming();
    fs::remove(std::get<backup::engine::MadeFile>(result.outcomes[0].result).path);
    state.ResumeTiming();
  }
  state.counters["space_MiB"] = static_cast<double>(backup_run_mib());
  fs::remove_all(dir);
}
BENCHMARK(BM_BackupAllAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
