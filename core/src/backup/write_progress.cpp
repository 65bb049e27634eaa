/*
 * Lets a reader follow a file that is still being written. The writer's calls change the byte
 * count and state under the mutex and wake the follower, which sleeps in wait_beyond.
 * following_reader keeps its own count of bytes read and cuts each read to what is published.
 */
#include "backup/write_progress.h"

#include <algorithm>
#include <cerrno>

namespace quorvel::backup {

void WriteProgress::advance(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Writing) return;
    written_ += bytes;
  }
  changed_.notify_all();
}

void WriteProgress::finish() {
  {
    std::lock_guard lock(mutex_);
    // Abandoned is final; a late finish must not revive the following.
    if (state_ == State::Abandoned) return;
    state_ = State::Finished;
  }
  changed_.notify_all();
}

void WriteProgress::abandon() {
  {
    std::lock_guard lock(mutex_);
    state_ = State::Abandoned;
  }
  changed_.notify_all();
}

WriteProgress::Seen WriteProgress::wait_beyond(std::uint64_t read) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return state_ != State::Writing || written_ > read; });
  return {written_, state_};
}

ByteReader following_reader(int fd, WriteProgress& progress) {
  return [file = fd_reader(fd), &progress, read = std::uint64_t{0}](std::span<std::uint8_t> into) mutable -> ReadStep {
    // An empty request returns before it could block in the wait.
    if (into.empty()) return {};
    const WriteProgress::Seen seen = progress.wait_beyond(read);
    if (seen.state == WriteProgress::State::Abandoned) return {0, ECANCELED};
    if (seen.state == WriteProgress::State::Writing) {
      // Never zero here, as the wait ended with written > read. With 100 published and 60 read, a
      // 64-byte request becomes 40.
      into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), seen.written - read)));
    }
    // A file cut shorter than what was published reads its end here, and
    // the reading fails on it as on any truncated file.
    const ReadStep step = file(into);
    read += step.got;
    return step;
  };
}

}  // namespace quorvel::backup
