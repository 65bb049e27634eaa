/*
 * Makes one attempt at the lock and keeps the open descriptor as the proof of holding it: the
 * descriptor passes from take to the FileLock, moves with it, and its close in the destructor lets
 * the lock go.
 */
#include "store/sqlite_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::relay::store::sqlite {

Result<FileLock> FileLock::take(const std::string& database_path) {
  const std::string path = database_path + ".lock";
  // Read-only is enough for flock, and opens an existing lock file in a
  // directory the relay may not write.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return fail("The lock file " + path + " beside the database could not be opened (" +
                std::strerror(errno) + "), so the relay does not start.");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno and both messages below depend on what flock
    // reported.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return fail("The database " + database_path +
                  " is in use by another relay process (it holds " + path +
                  "); only one relay may use a database file at a time.");
    }
    return fail("The lock file " + path + " could not be locked (" + std::strerror(error) +
                "), so the relay does not start.");
  }
  return FileLock(fd);
}

// Leaves -1 in the source, so its destructor closes nothing and the lock stays with the new owner.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel::relay::store::sqlite
