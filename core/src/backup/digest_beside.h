// The SHA-256 of a stream of plaintext, computed on a thread of its own
// while the caller encrypts, decrypts, reads and writes: SHA-256 is the
// slowest step per byte of a backup's writer and readers, and one stream's
// digest cannot be split. Each piece is copied into one of two buffers and
// hashed there; the caller waits only while both are still being hashed.
// Memory is the two buffers, whatever the stream's length; they are wiped
// when freed (they hold plaintext). Internal to the backup module.
//
// Used by one caller thread; not copyable or movable.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "backup/format_internal.h"

namespace quorvel::backup::detail {

class Sha256Beside {
 public:
  Sha256Beside();
  // Waits for the pieces still being hashed; the digest is dropped.
  ~Sha256Beside();
  Sha256Beside(const Sha256Beside&) = delete;
  Sha256Beside& operator=(const Sha256Beside&) = delete;

  // Hands over a copy of the bytes; they may be reused at once.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of every byte handed over. Call once; update after it is
  // a programming error.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Piece {
    WipedBytes bytes;
    std::size_t size = 0;
  };

  void hash_pieces();

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the pieces handed over and not yet hashed, from
  // `next_` on, in order; `closing_` once no piece will follow.
  std::array<Piece, 2> pieces_;
  std::size_t next_ = 0;
  std::size_t queued_ = 0;
  bool closing_ = false;
  // Touched by the hashing thread alone until it is joined.
  Sha256 digest_;
  std::thread hasher_;
};

}  // namespace quorvel::backup::detail
