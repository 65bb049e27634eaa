/*
 * Hashes a stream on a second thread through a ring of two buffers. update fills the slot after
 * the queued ones, hash_pieces empties them in order, and one condition variable wakes both sides.
 */
#include "backup/digest_beside.h"

#include <cstring>

namespace quorvel::backup::detail {

Sha256Beside::Sha256Beside() : hasher_([this] { hash_pieces(); }) {}

Sha256Beside::~Sha256Beside() {
  // After finish the thread is already joined, so nothing is left to close.
  if (!hasher_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  hasher_.join();
}

void Sha256Beside::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_ < pieces_.size(); });
  Piece& piece = pieces_[(next_ + queued_) % pieces_.size()];
  // The chosen slot stays right without the lock: hashing a piece raises next_ and lowers queued_
  // together, so with both at 1 the index is 0 before and after.
  lock.unlock();
  // The hasher never touches a piece that is not queued.
  piece.bytes.resize(bytes.size());
  std::memcpy(piece.bytes.bytes.data(), bytes.data(), bytes.size());
  piece.size = bytes.size();
  lock.lock();
  ++queued_;
  lock.unlock();
  changed_.notify_all();
}

std::array<std::uint8_t, 32> Sha256Beside::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  hasher_.join();
  return digest_.finish();
}

void Sha256Beside::hash_pieces() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return queued_ > 0 || closing_; });
    if (queued_ == 0) return;  // closing, and every piece is hashed
    Piece& piece = pieces_[next_];
    lock.unlock();
    digest_.update(std::span<const std::uint8_t>(piece.bytes.bytes.data(), piece.size));
    lock.lock();
    next_ = (next_ + 1) % pieces_.size();
    --queued_;
    changed_.notify_all();
  }
}

}  // namespace quorvel::backup::detail
