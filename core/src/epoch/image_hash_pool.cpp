/*
 * Hashes buffers on worker threads and returns the digests in submission order through a ring of
 * slots. A slot goes from Free to Queued in submit(), through Hashing to Done in hash_images(),
 * and back to Free in take(). mutex_ guards the states, while the bytes are read outside it by the
 * thread that claimed the slot.
 */
#include "epoch/image_hash_pool.h"

#include <algorithm>
#include <cstring>

#include "base/bug.h"
#include "base/sha256.h"

namespace quorvel::epoch {

std::size_t ImageHashPool::default_threads() {
  // hardware_concurrency() may report 0, which becomes 1; a machine with 16 becomes 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

ImageHashPool::ImageHashPool(std::size_t threads) : slots_(2 * std::max<std::size_t>(threads, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { hash_images(); });
}

ImageHashPool::~ImageHashPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a worker about to sleep cannot miss it. Images still queued are
    // left unhashed.
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ImageHashPool::submit(std::span<const unsigned char> bytes) {
  if (full()) raise_bug("图摘要池满了还往里放(必是 bug)");
  // The ring wraps: with 8 slots, oldest_ 6 and held_ 3, the next is slot 1.
  Slot& slot = slots_[(oldest_ + held_) % slots_.size()];
  // A Free slot is touched by no thread but the caller's.
  slot.bytes.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(slot.bytes.data(), bytes.data(), bytes.size());
  {
    std::lock_guard lock(mutex_);
    slot.state = State::Queued;
  }
  ++held_;
  queued_.notify_one();
}

std::string ImageHashPool::take() {
  if (held_ == 0) raise_bug("图摘要池是空的还来取(必是 bug)");
  Slot& slot = slots_[oldest_];
  {
    std::unique_lock lock(mutex_);
    hashed_.wait(lock, [&] { return slot.state == State::Done; });
    slot.state = State::Free;
  }
  oldest_ = (oldest_ + 1) % slots_.size();
  --held_;
  return std::move(slot.digest);
}

void ImageHashPool::hash_images() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Slots are queued in ring order, so the next one to hash is always
    // the one after the last taken up by a thread.
    queued_.wait(lock, [&] { return stopping_ || slots_[next_to_hash_].state == State::Queued; });
    if (stopping_) return;
    Slot& slot = slots_[next_to_hash_];
    next_to_hash_ = (next_to_hash_ + 1) % slots_.size();
    slot.state = State::Hashing;
    // Hashing without the lock is what lets several images be worked on at once.
    lock.unlock();
    std::string digest = sha256_hex(slot.bytes);
    lock.lock();
    slot.digest = std::move(digest);
    slot.state = State::Done;
    hashed_.notify_all();
  }
}

}  // namespace quorvel::epoch
