// A value behind its own mutual-exclusion lock, for the small pieces of
// shared application state (the foreground space, the pending deep link,
// the hotkey conflicts). Every access copies in or out under the lock, so
// no reference into the value outlives it; `with` is the one exception, for
// a change made of several steps that must not interleave with another.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <utility>

namespace quorvel::app_lib {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the old one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Runs f(value&) under the lock and returns what f returns. f must not
  // keep the reference, nor touch this Guarded again (the lock is held).
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quorvel::app_lib
