/*
 * Ties an exclusive flock to the lifetime of one file descriptor: acquire opens and locks it, a
 * move hands it on, and the last owner closes it.
 */
#include "spaces/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "spaces/file_ops.h"

namespace quorvel::spaces {

Result<WriterLease> WriterLease::acquire(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return fail(fmt::format("开写者锁文件失败 {}:{}", lock_file.string(),
                            files::system_error_text(err)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(fmt::format(
          "另一个青札进程正在使用此数据目录(写者锁被占:{})——请先退出那个进程再启动",
          lock_file.string()));
    }
    return fail(fmt::format("取写者锁失败 {}:{}", lock_file.string(), files::system_error_text(err)));
  }
  return WriterLease(fd);
}

// The source is left with -1, so its destructor closes nothing; a second close could hit a number
// that the system has since given to another file.
WriterLease::WriterLease(WriterLease&& other) noexcept
    : lock_file_(std::exchange(other.lock_file_, -1)) {}

WriterLease& WriterLease::operator=(WriterLease&& other) noexcept {
  if (this != &other) {
    // The lock held so far ends before the other is taken over.
    if (lock_file_ >= 0) ::close(lock_file_);
    lock_file_ = std::exchange(other.lock_file_, -1);
  }
  return *this;
}

WriterLease::~WriterLease() {
  if (lock_file_ >= 0) ::close(lock_file_);
}

}  // namespace quorvel::spaces
