// Cost of db::open in the two shapes a space is opened in: a new file that
// runs all 37 migrations, and an existing file at the latest version with
// 100,000 items, where opening is the pragmas, the version check, the free
// page measurement and the checkpoint.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/open.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory for the whole benchmark run, removed at exit.
const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_dir(), ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

void remove_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

quorvel::db::Connection must_open(const std::string& path) {
  auto opened = quorvel::db::open(path);
  if (!opened) throw std::runtime_error(opened.error().message);
  return std::move(opened).value();
}

void BM_OpenNewFileThroughAllMigrations(benchmark::State& state) {
  const fs::path path = scratch_dir() / "fresh.sqlite3";
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(path);
    state.ResumeTiming();
    quorvel::db::Connection conn = must_open(path.string());
    benchmark::DoNotOptimize(conn.raw());
  }
  remove_database(path);
}
BENCHMARK(BM_OpenNewFileThroughAllMigrations)->Unit(benchmark::kMillisecond);

void BM_OpenExistingFileWithItems(benchmark::State& state) {
  const fs::path path = scratch_dir() / "items.sqlite3";
  remove_database(path);
  {
    quorvel::db::Connection conn = must_open(path.string());
    const std::string device = "0123456789ABCDEFGHJKMNPQRS";
    auto filled = conn.exec(
        "INSERT INTO sync_meta (key, value) VALUES ('device_id', '" + device +
        "');"
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(state.range(0)) +
        ") INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
        "SELECT printf('%026d', i), 'an idea of some ordinary length, typed by hand', 'inbox', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'inbox', '" +
        device +
        "' FROM n;"
        "COMMIT;");
    if (!filled) throw std::runtime_error(filled.error().message);
  }
  for (auto _ : state) {
    quorvel::db::Connection conn = must_open(path.string());
    benchmark::DoNotOptimize(conn.raw());
  }
  state.counters["items"] = static_cast<double>(state.range(0));
  remove_database(path);
}
BENCHMARK(BM_OpenExistingFileWithItems)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
