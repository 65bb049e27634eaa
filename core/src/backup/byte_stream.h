// The byte streams that the backup writer and readers work on: a reader
// that fills part of a buffer per call and a writer that writes a whole
// buffer, both reporting the system's error number. Files are read and
// written through them; tests and the fuzz target give them memory. Not
// thread-safe: one stream belongs to one caller.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "backup/file_io.h"

namespace quorvel::backup {

// One read: the bytes got (0 at the end of the input), or an error number.
struct ReadStep {
  std::size_t got = 0;
  int errnum = 0;
};

// Reads at most into.size() bytes into the front of `into`.
using ByteReader = std::function<ReadStep(std::span<std::uint8_t> into)>;
// Writes all the bytes; returns 0 or the error number.
using ByteWriter = std::function<int(std::span<const std::uint8_t> bytes)>;

// The descriptor's bytes from its current position; interrupted reads are
// repeated. The caller keeps the descriptor open and closes it.
inline ByteReader fd_reader(int fd) {
  return [fd](std::span<std::uint8_t> into) -> ReadStep {
    for (;;) {
      ssize_t got = ::read(fd, into.data(), into.size());
      if (got >= 0) return {static_cast<std::size_t>(got), 0};
      if (errno != EINTR) return {0, errno};
    }
  };
}

inline ByteWriter fd_writer(int fd) {
  return [fd](std::span<const std::uint8_t> bytes) -> int {
    while (!bytes.empty()) {
      ssize_t put = ::write(fd, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return 0;
  };
}

// fd_writer that also starts the writeback of every io::WRITEBACK_STRIDE
// bytes once they are written, so that the fsync that ends a large file
// overlaps the work that produced it instead of following it.
inline ByteWriter fd_writer_with_writeback(int fd) {
  return [plain = fd_writer(fd), fd, written = std::uint64_t{0}, started = std::uint64_t{0}](
             std::span<const std::uint8_t> bytes) mutable -> int {
    if (int err = plain(bytes); err != 0) return err;
    written += bytes.size();
    if (written - started >= io::WRITEBACK_STRIDE) {
      io::start_writeback(fd, started, written - started);
      started = written;
    }
    return 0;
  };
}

}  // namespace quorvel::backup
