// Decoded<T>: the value read from untrusted bytes, or the reason it could not
// be read. Malformed input never throws and never stops the program; it
// gives a DecodeFailure whose reason is an internal English description for
// tests and fuzz logs. Callers turn every failure into their own user-facing
// outcome and never show the reason. Plain value type; no shared state.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::cbor {

struct DecodeFailure {
  std::string reason;  // internal; never shown to users
};

inline DecodeFailure refuse(std::string reason) { return DecodeFailure{std::move(reason)}; }

template <class T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Decoded(DecodeFailure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const DecodeFailure& failure() const { assert(!ok()); return std::get<1>(state_); }
  const std::string& reason() const { return failure().reason; }

 private:
  std::variant<T, DecodeFailure> state_;
};

// Nothing on success, else the failure.
template <>
class [[nodiscard]] Decoded<void> {
 public:
  Decoded() = default;
  Decoded(DecodeFailure failure) : failure_(std::move(failure)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const DecodeFailure& failure() const { assert(failed_); return failure_; }
  const std::string& reason() const { return failure().reason; }

 private:
  DecodeFailure failure_;
  bool failed_ = false;
};

using Checked = Decoded<void>;

}  // namespace quorvel::cbor

// Propagates a failed Decoded out of the enclosing function, which must itself
// return a Decoded (of any type). CBOR_TRY(expr); CBOR_ASSIGN(decl, expr).
#define CBOR_CONCAT_INNER(a, b) a##b
#define CBOR_CONCAT(a, b) CBOR_CONCAT_INNER(a, b)

#define CBOR_TRY(expr)                                     \
  do {                                                     \
    auto&& cbor_try_result_ = (expr);                      \
    if (!cbor_try_result_.ok()) return cbor_try_result_.failure(); \
  } while (0)

#define CBOR_ASSIGN_IMPL(tmp, decl, expr) \
  auto&& tmp = (expr);                    \
  if (!tmp.ok()) return tmp.failure();    \
  decl = std::move(tmp).value()

#define CBOR_ASSIGN(decl, expr) CBOR_ASSIGN_IMPL(CBOR_CONCAT(cbor_assign_, __LINE__), decl, expr)
