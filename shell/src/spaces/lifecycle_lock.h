// The lock of the spaces' lifecycle: creating an account, pairing, joining,
// creating, resetting or moving between spaces take it one at a time, so
// that no two of them see a half-made change of the set of spaces or of an
// account. It guards no data of its own.
//
// Waiting never blocks a thread: a waiter parks on a one-slot channel of its
// own, and the holder's release hands the lock straight to the first waiter
// in the order they came.
//
// Thread safety: lock() and the guards' release may run on any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::app_lib::spaces {

class LifecycleLock {
  using Handoff = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Held until dropped; moving it moves the hold.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(LifecycleLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = other.lock_;
        other.lock_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    bool holds() const { return lock_ != nullptr; }

   private:
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->release();
    }
    LifecycleLock* lock_ = nullptr;
  };

  LifecycleLock() = default;
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;

  // Waits for the lock without a limit: whoever holds it is a command that
  // bounds its own waits.
  boost::asio::awaitable<Guard> lock();

  // The lock at once, or an empty guard when it is held.
  Guard try_lock();

 private:
  void release();

  std::mutex mutex_;
  bool held_ = false;                            // guarded by mutex_
  std::deque<std::shared_ptr<Handoff>> waiters_;  // guarded by mutex_
};

}  // namespace quorvel::app_lib::spaces
