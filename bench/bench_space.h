// What the benchmarks share: a space file in the temporary directory, opened
// through db::open with its clock loaded and removed with its WAL files, and
// `must`, which turns a failed step into an exception that stops the run.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"

namespace quorvel::bench_support {

inline void must(const Status& status) {
  if (!status.ok()) throw std::runtime_error(status.error().message);
}

template <class T>
T must(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}

struct BenchSpace {
  std::filesystem::path path;
  db::Connection conn;
  clock::Clock clock;

  explicit BenchSpace(std::string_view name) {
    path = std::filesystem::temp_directory_path() /
           ("quorvel-bench-" + std::string(name) + "-" + clock::new_ulid() + ".sqlite3");
    conn = must(db::open(path.string()));
    clock = must(clock::Clock::load(conn));
  }
  ~BenchSpace() {
    conn = db::Connection();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  }
  BenchSpace(const BenchSpace&) = delete;
  BenchSpace& operator=(const BenchSpace&) = delete;
};

}  // namespace quorvel::bench_support
