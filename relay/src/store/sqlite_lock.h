// The one relay process of an SQLite database file: an exclusive flock on
// a lock file beside it (FILE.lock), held for as long as the FileLock
// lives, which for the program is its whole life. A second relay started
// on the same file is refused before it opens the database: two processes
// would each keep their own presence and sessions, so a device removed
// through one would stay signed in on the other.
//
// The lock file is never removed (removing it would let a third process
// lock a new file while the first still holds the old one). The kernel
// lets go of the lock when the process ends, however it ends.
#pragma once

#include <string>

#include "base/result.h"

namespace quorvel::relay::store::sqlite {

class FileLock {
 public:
  // Creates FILE.lock when missing (readable by its owner only) and locks
  // it without waiting: an Error sentence when another process holds it or
  // the file cannot be made.
  static Result<FileLock> take(const std::string& database_path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::relay::store::sqlite
