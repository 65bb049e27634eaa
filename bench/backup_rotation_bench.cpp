// Rotation of one space's automatic backups over 100 files of 10 MiB, each
// verified completely, beside verify_file of the same files alone (goal:
// rotation adds next to nothing to the verification it is made of); and the
// coordinator's status while a batch runs beside status when idle (goal:
// about the same, as a batch never holds the lock while it works).
//
// QUORVEL_ROTATION_BENCH_MIB sets the size of each file (default 10). The
// files are written once per run in the temporary directory and removed at
// the end; every read goes through the page cache, warm after the first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/automatic/rotate.h"
#include "backup/automatic/schedule.h"
#include "backup/byte_stream.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/read_backup.h"
#include "backup/write_backup.h"
#include "bench_space.h"
#include "notes/ideas.h"

namespace {

using namespace quorvel;
using bench_support::must;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 100;
const std::string kSpace = "01JF3K2M4N5P6Q7R8S9T0VWXYZ";

std::size_t file_mib() {
  const char* text = std::getenv("QUORVEL_ROTATION_BENCH_MIB");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 10;
}

// 100 older automatic files in the ledger and one new one, all of one space.
struct RotationDirs {
  fs::path root = fs::temp_directory_path() / ("quorvel-bench-rotation-" + clock::new_ulid());
  fs::path dir = root / "backups";
  backup::BackupKey key;
  backup::automatic::AutoFile state;  // as before each rotation
  fs::path new_file;
  backup::Salt new_salt{};
  std::vector<fs::path> files;  // every file, the new one last

  RotationDirs() {
    fs::create_directories(dir);
    dir = fs::canonical(dir);
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    state.keep = static_cast<std::uint32_t>(kFiles + 1);  // every old copy stays: the run can repeat
    for (std::size_t n = 0; n <= kFiles; ++n) {
      backup::Salt salt{};
      for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(n * 3 + i);
      const std::string name = "quorvel-01JF3K2M-20261214T154220Z-" + clock::new_ulid() + ".qvbak";
      write(dir / name, salt);
      files.push_back(dir / name);
      if (n < kFiles) {
        state.ledger[kSpace].push_back({name, dir.string(), backup::automatic::hex_salt(salt), n});
      } else {
        new_file = dir / name;
        new_salt = salt;
      }
    }
    state.next_seq = kFiles;
  }
  ~RotationDirs() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void write(const fs::path& path, const backup::Salt& salt) const {
    const std::size_t size = file_mib() << 20;
    std::size_t given = 0;
    backup::ByteReader plain = [&](std::span<std::uint8_t> into) -> backup::ReadStep {
      const std::size_t take = std::min(into.size(), size - given);
      for (std::size_t i = 0; i < take; ++i) into[i] = static_cast<std::uint8_t>((given + i) * 7);
      given += take;
      return {take, 0};
    };
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    backup::TrailerMeta meta{kSpace, std::nullopt, "2026-12-14T15:42:20Z", "0.2.37", 1};
    auto written = backup::write_backup(plain, backup::fd_writer(fd), key, salt, 262'144, meta);
    ::close(fd);
    if (!written.ok()) throw std::runtime_error(written.error().message);
  }
};

RotationDirs& rotation_dirs() {
  static RotationDirs instance;
  return instance;
}

void BM_RotationOver100VerifiedFiles(benchmark::State& state) {
  RotationDirs& d = rotation_dirs();
  for (auto _ : state) {
    backup::automatic::AutoFile file = d.state;
    auto result = backup::automatic::rotate_space(file, kSpace, d.new_file, d.new_salt, d.key);
    if (result.note || !result.deleted.empty() || !result.retry.empty()) state.SkipWithError("rotation failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>((kFiles + 1) * (file_mib() << 20)));
}
BENCHMARK(BM_RotationOver100VerifiedFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerifyTheSameFilesAlone(benchmark::State& state) {
  RotationDirs& d = rotation_dirs();
  for (auto _ : state) {
    for (const fs::path& path : d.files) {
      if (!backup::verify_file(path, d.key).ok()) state.SkipWithError("verification failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>((kFiles + 1) * (file_mib() << 20)));
}
BENCHMARK(BM_VerifyTheSameFilesAlone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A test-mode coordinator, set up, over one space with a few ideas.
struct StatusMachine {
  bench_support::BenchSpace space{"backup-status"};
  std::unique_ptr<backup::coordinator::BackupCoordinator> coordinator;

  StatusMachine() {
    for (int i = 0; i < 200; ++i) (void)must(notes::capture(space.conn, space.clock, "想法 " + std::to_string(i)));
    coordinator = std::make_unique<backup::coordinator::BackupCoordinator>(
        backup::coordinator::BackupPaths::for_db(space.path), "0.2.37");
    auto code = coordinator->begin_setup(std::nullopt);
    if (!code.ok() || !coordinator->confirm_setup(*code).ok()) throw std::runtime_error("no set-up");
  }
  ~StatusMachine() {
    std::error_code ignored;
    const std::string base = space.path.string();
    for (const char* suffix : {".backup.json", ".backup-auto.json", ".backup-staging", ".backups"}) {
      fs::remove_all(base + suffix, ignored);
    }
  }
};

void status_loop(benchmark::State& state, bool during_batch) {
  StatusMachine machine;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> batches{0};
  std::thread batch;
  if (during_batch) {
    batch = std::thread([&] {
      while (!stop) {
        auto report = machine.coordinator->run_backup();
        if (report.ok()) {
          for (const auto& made : report->made) fs::remove(made.path);
        }
        ++batches;
      }
    });
    while (batches == 0 && !machine.coordinator->status().busy) std::this_thread::yield();
  }
  std::int64_t busy = 0;
  for (auto _ : state) {
    auto status = machine.coordinator->status();
    busy += status.busy ? 1 : 0;
    benchmark::DoNotOptimize(status);
  }
  stop = true;
  if (batch.joinable()) batch.join();
  state.counters["busy_share"] = static_cast<double>(busy) / static_cast<double>(state.iterations());
}

void BM_StatusIdle(benchmark::State& state) { status_loop(state, false); }
BENCHMARK(BM_StatusIdle)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatusDuringABatch(benchmark::State& state) { status_loop(state, true); }
BENCHMARK(BM_StatusDuringABatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
