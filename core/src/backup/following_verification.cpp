/*
 * Runs verify_stream on a second thread over a file that is still being written, with progress_ as
 * the link to the writer. The thread leaves its verdict in outcome_, which is read only after the
 * join.
 */
#include "backup/following_verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include "backup/read_backup.h"
#include "base/bug.h"

namespace quorvel::backup {
namespace {

bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  // Device and inode together identify a file, so a replaced file is noticed even if its contents
  // are equal.
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

ReadResult<std::unique_ptr<FollowingVerification>> FollowingVerification::start(const std::filesystem::path& path,
                                                                                 int writer_fd, const BackupKey& key) {
  ReadResult<int> opened = open_backup_file(path);
  if (!opened.ok()) return opened.error();
  if (!same_file(*opened, writer_fd)) {
    ::close(*opened);
    return ReadError::format("自验打开的不是正在写的这个文件(名字下的文件被换过了)");
  }
  return std::unique_ptr<FollowingVerification>(new FollowingVerification(*opened, key));
}

FollowingVerification::FollowingVerification(int fd, const BackupKey& key) : fd_(fd) {
  // Started in the body, when all members exist. The key is captured by reference, not copied.
  reading_ = std::thread([this, &key] { outcome_ = verify_stream(following_reader(fd_, progress_), key); });
}

FollowingVerification::~FollowingVerification() {
  stop();
  ::close(fd_);
}

ReadResult<Verified> FollowingVerification::result() {
  // Joining makes the thread unjoinable, so a second call, or one after stop(), ends up here.
  if (!reading_.joinable()) raise_bug("自验的结果只能取一次");
  reading_.join();
  return std::move(*outcome_);
}

void FollowingVerification::stop() {
  // Abandoning comes before the join, which could otherwise wait for progress that never arrives.
  progress_.abandon();
  if (reading_.joinable()) reading_.join();
}

}  // namespace quorvel::backup
