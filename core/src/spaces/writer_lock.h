// The writer lock: one running program per data directory. An exclusive
// advisory lock (flock) on a lock file that is never read, written or
// deleted. The lock belongs to the open file, so it ends when the lease is
// dropped or the process dies, and a file left by a crashed process does not
// block the next start. Advisory only: it keeps out other programs that take
// the same lock, not plain readers or writers.
//
// Taken once per process on the start-up thread, kept for the process's life.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::spaces {

class WriterLease {
 public:
  // Opens (creating it when missing, never truncating it) and locks the
  // file without waiting. A lock held by any other open file, in this
  // process or another, is refused with "另一个青札进程正在使用此数据目录…".
  static Result<WriterLease> acquire(const std::filesystem::path& lock_file);

  WriterLease(WriterLease&& other) noexcept;
  WriterLease& operator=(WriterLease&& other) noexcept;
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  // Closing the file releases the lock.
  ~WriterLease();

 private:
  explicit WriterLease(int fd) : lock_file_(fd) {}
  int lock_file_ = -1;
};

}  // namespace quorvel::spaces
