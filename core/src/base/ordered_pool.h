// One piece of work per byte buffer, done on a few threads while the
// caller produces the next buffers, the results taken back in the order
// the buffers went in: for work that cannot be split within a buffer but
// can across buffers (a digest per image, a tag check per frame). Each
// buffer is copied in, so the caller may reuse it at once. At most
// capacity() buffers are held, so memory is bounded by that many times
// the largest buffer.
//
// Used by one caller thread; not copyable or movable. The work runs on the
// pool's threads and must be safe to run on several at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/bug.h"

namespace quorvel {

// min(4, the machine's hardware threads), at least 1.
inline std::size_t pool_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

template <class Out>
class OrderedPool {
 public:
  // The work for one buffer and the number it was handed over with.
  using Work = std::function<Out(std::span<const unsigned char> bytes, std::uint64_t number)>;

  // Twice as many buffers held as threads, so that the caller produces the
  // next ones while every thread works.
  OrderedPool(std::size_t threads, Work work)
      : work_(std::move(work)), slots_(2 * std::max<std::size_t>(threads, 1)) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  // Drops the buffers not yet started and waits for those being worked on.
  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  std::size_t capacity() const { return slots_.size(); }
  // The buffers handed over whose results have not been taken.
  std::size_t held() const { return held_; }
  bool full() const { return held_ == slots_.size(); }

  // Hands over a copy of the bytes. Must not be full(): take the oldest
  // result first.
  void submit(std::span<const unsigned char> bytes, std::uint64_t number = 0) {
    if (full()) raise_bug("工作池满了还往里放(必是 bug)");
    Slot& slot = slots_[(oldest_ + held_) % slots_.size()];
    // A Free slot is touched by no thread but the caller's.
    slot.bytes.resize(bytes.size());
    if (!bytes.empty()) std::memcpy(slot.bytes.data(), bytes.data(), bytes.size());
    slot.number = number;
    {
      std::lock_guard lock(mutex_);
      slot.state = State::Queued;
    }
    ++held_;
    queued_.notify_one();
  }

  // The result for the oldest buffer not yet taken; waits for it. Must
  // hold one.
  Out take() {
    if (held_ == 0) raise_bug("工作池是空的还来取(必是 bug)");
    Slot& slot = slots_[oldest_];
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return slot.state == State::Done; });
      slot.state = State::Free;
    }
    oldest_ = (oldest_ + 1) % slots_.size();
    --held_;
    Out out = std::move(*slot.out);
    slot.out.reset();
    return out;
  }

 private:
  enum class State { Free, Queued, Working, Done };
  struct Slot {
    std::vector<unsigned char> bytes;  // keeps its capacity for the next buffer
    std::uint64_t number = 0;
    std::optional<Out> out;
    State state = State::Free;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Slots are queued in ring order, so the next one to work on is
      // always the one after the last a thread took up.
      queued_.wait(lock, [&] { return stopping_ || slots_[next_].state == State::Queued; });
      if (stopping_) return;
      Slot& slot = slots_[next_];
      next_ = (next_ + 1) % slots_.size();
      slot.state = State::Working;
      lock.unlock();
      Out out = work_(slot.bytes, slot.number);
      lock.lock();
      slot.out = std::move(out);
      slot.state = State::Done;
      done_.notify_all();
    }
  }

  const Work work_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  // A ring in the order of submission. A slot's state is guarded by
  // mutex_; its bytes and number belong to the caller while it is Free and
  // to the thread working on it while it is Working; its result is the
  // caller's once Done.
  std::vector<Slot> slots_;
  // Touched by the caller alone: the oldest slot held, and how many are.
  std::size_t oldest_ = 0;
  std::size_t held_ = 0;
  // Guarded by mutex_: the next slot for a thread to take up, and whether
  // the threads are to stop.
  std::size_t next_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
