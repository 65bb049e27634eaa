// How far a file being written has got, published by its writer for a
// reader that follows it through a descriptor of its own (the backup's
// self-verification reads the file while it is written): the bytes
// written so far, and whether the writer has finished (every byte written
// and synced) or has stopped without finishing. A follower never reads a
// byte the writer has not published while it writes, waits when it has
// caught up, and ends at once when the writer stops.
//
// Thread-safe: one writer publishes, one follower waits; not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "backup/byte_stream.h"

namespace quorvel::backup {

class WriteProgress {
 public:
  enum class State {
    Writing,
    Finished,   // the file is whole and synced; the rest is read as it stands
    Abandoned,  // the writer failed or was stopped, or the follower is no longer wanted
  };
  struct Seen {
    std::uint64_t written = 0;
    State state = State::Writing;
  };

  WriteProgress() = default;
  WriteProgress(const WriteProgress&) = delete;
  WriteProgress& operator=(const WriteProgress&) = delete;

  // `bytes` more are written, after the earlier ones. Ignored once the
  // writer has finished or stopped.
  void advance(std::uint64_t bytes);
  // Ignored once abandoned.
  void finish();
  // Ends the following; a finished file too.
  void abandon();

  // Waits while the writer is still writing and has published no more
  // than `read` bytes.
  Seen wait_beyond(std::uint64_t read);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::uint64_t written_ = 0;
  State state_ = State::Writing;
};

// Reads `fd` (opened on the file being written, at its start) behind the
// writer: while it writes, at most up to the bytes it has published,
// waiting when it gets there; once it has finished, up to the end of the
// file as it stands. Once the writer has stopped, every read fails with
// ECANCELED. The caller keeps the descriptor and the progress alive.
ByteReader following_reader(int fd, WriteProgress& progress);

}  // namespace quorvel::backup
