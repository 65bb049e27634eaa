// A backup batch over one large space beside copying its file with an fsync
// (goal: at least half the copy's throughput), the self-verification of the
// backup beside one plain read of the file with SHA-256 (and the batch's
// quicker confirming read of a file it has verified), and the memory both
// take, which stays at one chunk and one ciphertext whatever the size; the
// restore of that backup as a new space beside copying the backup file with
// an fsync, with the shares of its steps (decryption, migrations, the
// checks with the identity's clearing and the log's compaction, publishing).
//
// The space is QUORVEL_BACKUP_BENCH_MIB MiB (default 1024) of 1 MiB images,
// built once per run in the temporary directory and removed at the end.
// Every benchmark reads through the page cache, warm after the first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <initializer_list>
#include <span>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/byte_stream.h"
#include "backup/engine/backup_all.h"
#include "backup/engine/engine_steps.h"
#include "backup/format.h"
#include "backup/format_internal.h"
#include "backup/read_backup.h"
#include "backup/restore/restore.h"
#include "backup/write_backup.h"
#include "bench_space.h"
#include "bulk_images.h"
#include "db/private_temp_dir.h"
#include "peak_memory.h"
#include "spaces/native_file_key.h"

namespace {

using namespace quorvel;
using bench_support::must;
namespace fs = std::filesystem;

std::size_t space_mib() {
  const char* text = std::getenv("QUORVEL_BACKUP_BENCH_MIB");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 1024;
}

// The directory of the run: the space, the backups, staging and SQLite's
// private temporary directory.
struct BenchDirs {
  fs::path root;
  fs::path backups;
  fs::path staging;
  std::unique_ptr<bench_support::BenchSpace> space;
  spaces::SpaceDescriptor descriptor;
  backup::config::BackupSettings settings;
  fs::path made;  // one backup of the space, for the readers

  BenchDirs() {
    root = fs::temp_directory_path() / ("quorvel-bench-backup-" + clock::new_ulid());
    fs::create_directories(root);
    backups = root / "backups";
    settings.dir = backups;
    staging = root / ".backup-staging";
    must(db::use_private_temp_dir(root / std::string(db::kPrivateTempDirName)));
    space = std::make_unique<bench_support::BenchSpace>("backup");
    bench_support::attach_random_images(space->conn, space->clock, space_mib());
    descriptor = {"main", space->path, std::nullopt, space->clock.device_id, std::nullopt,
                  must(spaces::native_file_key(space->path))};
    for (std::size_t i = 0; i < settings.key.bytes.size(); ++i) settings.key.bytes[i] = static_cast<uint8_t>(i);
    if (!backup::engine::prepare_target(backups).ok()) throw std::runtime_error("no backup directory");
    made = one_backup();
  }
  ~BenchDirs() {
    space.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path one_backup() {
    auto result = backup::engine::backup_all({&descriptor, 1}, settings, staging, "0.2.37");
    if (result.outcomes.size() != 1 || !result.outcomes[0].made()) {
      throw std::runtime_error(result.outcomes.empty()
                                   ? std::string("no outcome")
                                   : std::get<backup::engine::SpaceFailure>(result.outcomes[0].result).message);
    }
    return std::get<backup::engine::MadeFile>(result.outcomes[0].result).path;
  }

  double space_bytes() const { return static_cast<double>(fs::file_size(space->path)); }
};

BenchDirs& dirs() {
  static BenchDirs instance;
  return instance;
}

void report(benchmark::State& state, double bytes, const bench_support::PeakMemory& memory) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["space_MiB"] = bytes / (1 << 20);
  state.counters["rss_extra_KiB"] = memory.rss_extra_kib;
}

// Each stage's share of the time spent, as the counter of its name.
void report_shares(benchmark::State& state, std::span<const double> spent,
                   std::initializer_list<const char*> names) {
  double total = 0;
  for (double part : spent) total += part;
  if (total <= 0) return;
  size_t i = 0;
  for (const char* name : names) state.counters[name] = spent[i++] / total;
}

// The counters give each stage's share of the time: the snapshot (opening
// and VACUUM INTO), the strip, the encryption with the file's sync and
// naming, and the plaintext's removal with the self-verification.
void BM_BackupBatch(benchmark::State& state) {
  using SteadyClock = std::chrono::steady_clock;
  using backup::engine::steps::Step;
  BenchDirs& d = dirs();
  bench_support::PeakMemory memory;
  SteadyClock::time_point marks[5];
  double spent[4] = {};
  const backup::engine::steps::Observer observer = [&](Step step) {
    marks[static_cast<int>(step)] = SteadyClock::now();
  };
  for (auto _ : state) {
    memory.before_call();
    const SteadyClock::time_point start = SteadyClock::now();
    auto result = backup::engine::steps::backup_all({&d.descriptor, 1}, d.settings, d.staging, "0.2.37", observer);
    const SteadyClock::time_point end = SteadyClock::now();
    memory.after_call();
    if (!result.outcomes.at(0).made()) state.SkipWithError("backup failed");
    const SteadyClock::time_point bounds[] = {start, marks[0], marks[1], marks[4], end};
    for (int i = 0; i < 4; ++i) spent[i] += std::chrono::duration<double>(bounds[i + 1] - bounds[i]).count();
    state.PauseTiming();
    fs::remove(std::get<backup::engine::MadeFile>(result.outcomes[0].result).path);
    state.ResumeTiming();
  }
  report_shares(state, spent, {"snapshot_share", "strip_share", "encrypt_share", "verify_share"});
  report(state, d.space_bytes(), memory);
}

void BM_CopyWithFsync(benchmark::State& state) {
  BenchDirs& d = dirs();
  const fs::path copy = d.root / "copy.sqlite3";
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    memory.before_call();
    fs::copy_file(d.space->path, copy, fs::copy_options::overwrite_existing);
    int fd = ::open(copy.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    memory.after_call();
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  report(state, d.space_bytes(), memory);
}

void BM_VerifyBackup(benchmark::State& state) {
  BenchDirs& d = dirs();
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    memory.before_call();
    auto verified = backup::verify_file(d.made, d.settings.key);
    memory.after_call();
    if (!verified.ok()) state.SkipWithError("verify failed");
  }
  report(state, static_cast<double>(fs::file_size(d.made)), memory);
}

// The batch's last reading, at the file's final name, of a file it has
// verified in full while writing it: every frame's tag, no decryption of
// the data and no digest.
void BM_ConfirmBackup(benchmark::State& state) {
  BenchDirs& d = dirs();
  const auto verified = backup::verify_file(d.made, d.settings.key);
  if (!verified.ok()) {
    state.SkipWithError("verify failed");
    return;
  }
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    memory.before_call();
    auto confirmed = backup::confirm_file(d.made, d.settings.key, *verified);
    memory.after_call();
    if (!confirmed.ok()) state.SkipWithError("confirm failed");
  }
  report(state, static_cast<double>(fs::file_size(d.made)), memory);
}

void BM_ReadWithSha256(benchmark::State& state) {
  BenchDirs& d = dirs();
  bench_support::PeakMemory memory;
  std::vector<uint8_t> buffer(backup::DEFAULT_CHUNK);
  for (auto _ : state) {
    memory.before_call();
    backup::detail::Sha256 digest;
    int fd = ::open(d.made.c_str(), O_RDONLY);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      digest.update({buffer.data(), static_cast<std::size_t>(got)});
    }
    ::close(fd);
    benchmark::DoNotOptimize(digest.finish());
    memory.after_call();
  }
  report(state, static_cast<double>(fs::file_size(d.made)), memory);
}

// The writer alone, from the space file to a new file: its memory is the
// one chunk and one ciphertext.
void BM_WriteBackupFile(benchmark::State& state) {
  BenchDirs& d = dirs();
  const fs::path out = d.root / "written.qvbak";
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    int in = ::open(d.space->path.c_str(), O_RDONLY);
    int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    backup::Salt salt{};
    memory.before_call();
    auto written = backup::write_backup(backup::fd_reader(in), backup::fd_writer(to), d.settings.key, salt,
                                        backup::DEFAULT_CHUNK, {"main", std::nullopt, "", "0.2.37", 37});
    memory.after_call();
    ::close(in);
    ::close(to);
    if (!written.ok()) state.SkipWithError(written.error().message.c_str());
  }
  fs::remove(out);
  report(state, d.space_bytes(), memory);
}

// The restore of the backup as a new space, each round into an empty data
// directory; the counters give each step's share of the time.
void BM_RestoreBackup(benchmark::State& state) {
  using SteadyClock = std::chrono::steady_clock;
  using backup::restore::Step;
  BenchDirs& d = dirs();
  const fs::path data_dir = d.root / "restored";
  SteadyClock::time_point start;
  SteadyClock::time_point marks[4];
  double spent[5] = {};
  auto observer = [&](Step step) { marks[static_cast<int>(step)] = SteadyClock::now(); };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    state.ResumeTiming();
    start = SteadyClock::now();
    auto restored = backup::restore::restore(d.made, d.settings.key, d.staging, data_dir, observer);
    const SteadyClock::time_point end = SteadyClock::now();
    if (!restored.ok()) {
      state.SkipWithError(restored.error().message.c_str());
      break;
    }
    const SteadyClock::time_point bounds[] = {start, marks[0], marks[1], marks[2], marks[3], end};
    for (int i = 0; i < 5; ++i) spent[i] += std::chrono::duration<double>(bounds[i + 1] - bounds[i]).count();
  }
  // The publish share is the last two stages together.
  spent[3] += spent[4];
  spent[4] = 0;
  report_shares(state, std::span<const double>(spent, 4),
                {"decrypt_share", "migrate_share", "check_compact_share", "publish_share"});
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(d.made)) * state.iterations());
  state.counters["space_MiB"] = d.space_bytes() / (1 << 20);
  fs::remove_all(data_dir);
}

// The same bytes copied as a file, with the fsync a restore also pays.
void BM_CopyBackupFileWithFsync(benchmark::State& state) {
  BenchDirs& d = dirs();
  const fs::path copy = d.root / "copy.qvbak";
  for (auto _ : state) {
    fs::copy_file(d.made, copy, fs::copy_options::overwrite_existing);
    int fd = ::open(copy.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(d.made)) * state.iterations());
}

BENCHMARK(BM_BackupBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CopyWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_VerifyBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ConfirmBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadWithSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WriteBackupFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyBackupFileWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
