// The self-verification of a backup file while it is being written:
// verify_file's whole reading (the header with its key check, every frame
// decrypted and authenticated, the trailer, nothing after it, the length
// and digest of the data) on a thread of its own, through a descriptor of
// its own, following the writer's published progress (write_progress.h).
// So the second SHA-256 pass over the file runs beside the first instead
// of after it. It reads only bytes the writer has written and reported;
// once the writer has finished and synced the file, it reads the rest as
// the file stands. Memory is verify_file's: one frame, whatever the size.
//
// Made and used by one thread, which publishes the progress; not copyable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "backup/backup_key.h"
#include "backup/format.h"
#include "backup/read_error.h"
#include "backup/write_progress.h"

namespace quorvel::backup {

class FollowingVerification {
 public:
  // Opens `path`, the file the caller has just created and holds open as
  // `writer_fd`, and starts reading it. Fails, with nothing started, with
  // the errors of open_backup_file, or Format when the file at the path is
  // not the one behind `writer_fd`. `key` must outlive the reading.
  static ReadResult<std::unique_ptr<FollowingVerification>> start(const std::filesystem::path& path,
                                                                  int writer_fd, const BackupKey& key);
  // stop().
  ~FollowingVerification();
  FollowingVerification(const FollowingVerification&) = delete;
  FollowingVerification& operator=(const FollowingVerification&) = delete;

  // Where the writer tells how far it has got.
  WriteProgress& progress() { return progress_; }

  // Waits for the reading to end and gives verify_file's outcome for the
  // file. Only once the writer has finished (progress().finish()) or
  // stopped (an Io error then); call once.
  ReadResult<Verified> result();

  // Ends the reading at once (the writer failed, or the outcome is no
  // longer wanted) and waits for its thread. Safe to call again.
  void stop();

 private:
  FollowingVerification(int fd, const BackupKey& key);

  const int fd_;  // closed by the destructor, after the thread is joined
  WriteProgress progress_;
  // Written by the reading thread alone, read after it is joined.
  std::optional<ReadResult<Verified>> outcome_;
  std::thread reading_;
};

}  // namespace quorvel::backup
