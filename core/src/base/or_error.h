// OrError<T, E>: the value of an operation, or the error value E that says
// why there is none. Result<T> (an Error sentence) and the replay and crypto
// results are this one template with their own error types. OrError<void, E>
// holds no value, only a possible error. Plain value type.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace quorvel {

template <class T, class E>
class [[nodiscard]] OrError {
 public:
  OrError(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  OrError(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] OrError<void, E> {
 public:
  OrError() = default;
  OrError(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace quorvel
