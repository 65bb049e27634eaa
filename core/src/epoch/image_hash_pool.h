// The SHA-256 of a run of images, worked out on a few threads while the
// caller reads the next ones: hashing a space's images is most of a
// compaction's time, and one image's digest cannot be split, but several
// images can be hashed at once. Each image is copied in, hashed on one of
// the pool's threads, and the digests are taken back in the order the
// images went in. At most capacity() images are held at once, so memory is
// bounded by that many times the largest image.
//
// Used by one caller thread; not copyable or movable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::epoch {

class ImageHashPool {
 public:
  // min(4, the machine's hardware threads), at least 1.
  static std::size_t default_threads();

  // Twice as many images held as threads, so that the caller reads ahead
  // while every thread hashes.
  explicit ImageHashPool(std::size_t threads = default_threads());
  // Drops the images not yet hashed and waits for those being hashed.
  ~ImageHashPool();
  ImageHashPool(const ImageHashPool&) = delete;
  ImageHashPool& operator=(const ImageHashPool&) = delete;

  std::size_t capacity() const { return slots_.size(); }
  // The images handed over whose digests have not been taken.
  std::size_t held() const { return held_; }
  bool full() const { return held_ == slots_.size(); }

  // Hands over a copy of the bytes; they may be reused at once. Must not
  // be full(): take the oldest digest first.
  void submit(std::span<const unsigned char> bytes);
  // The digest of the oldest image not yet taken, as 64 lower-case hex
  // digits (sha256_hex); waits for it. Must hold one.
  std::string take();

 private:
  enum class State { Free, Queued, Hashing, Done };
  struct Slot {
    std::vector<unsigned char> bytes;  // keeps its capacity for the next image
    std::string digest;
    State state = State::Free;
  };

  void hash_images();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable hashed_;
  // A ring in the order of submission. A slot's state is guarded by
  // mutex_; its bytes belong to the caller while it is Free and to the
  // thread that hashes it while it is Hashing; its digest is the caller's
  // once Done.
  std::vector<Slot> slots_;
  // Touched by the caller alone: the oldest slot held, and how many are.
  std::size_t oldest_ = 0;
  std::size_t held_ = 0;
  // Guarded by mutex_: the next slot for a thread to hash, and whether the
  // threads are to stop.
  std::size_t next_to_hash_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::epoch
