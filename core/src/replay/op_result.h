// What applying one remote op gives: an Outcome when the op was accepted, or
// an OpError whose class tells the sync engine what to do with the op (hold
// it, park it in quarantine, or report a local fault). Messages are complete
// Chinese sentences shown unchanged. Plain values; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/or_error.h"
#include "base/result.h"

namespace quorvel::replay {

enum class OpErrorClass {
  Unknown,            // not in this version's vocabulary: held, retried later
  Rejected,           // malformed or contradicting stored data: quarantined
  MissingDependency,  // needs a row that a later op brings: held, retried
  Local,              // this device's database or clock failed
};

struct OpError {
  OpErrorClass error_class = OpErrorClass::Local;
  std::string message;
};

// Displaying an OpError shows its message alone.
inline const std::string& to_string(const OpError& e) { return e.message; }
std::string_view class_name(OpErrorClass c);

inline OpError rejected(std::string message) { return {OpErrorClass::Rejected, std::move(message)}; }
inline OpError unknown_op(std::string message) { return {OpErrorClass::Unknown, std::move(message)}; }
inline OpError missing_dependency(std::string message) {
  return {OpErrorClass::MissingDependency, std::move(message)};
}
// A database or clock failure met outside an applier's own writing
// statement: class Local, the error's text.
OpError local(const Error& error);
// A failure of an applier's own statement: "{context}:{database text}";
// Rejected for a constraint violation (a trigger's RAISE included), Local
// for every other error.
OpError db_err(std::string_view context, const Error& error);

// One image row whose number changed, as the outcome reports it.
struct RenumberedImage {
  std::string image_id;
  int64_t old_seq = 0;
  int64_t new_seq = 0;
  friend bool operator==(const RenumberedImage&, const RenumberedImage&) = default;
};

enum class OutcomeKind {
  Applied,           // the op's effect was written
  AlreadyLogged,     // an identical op was logged before; nothing written
  Superseded,        // lost last-writer-wins; logged, no row change
  TargetTombstoned,  // the op's own entity has a tombstone; logged
  ParentTombstoned,  // the entity it hangs on has a tombstone; logged
  Renumbered,        // an image_add renumbered rows of its item
};
std::string_view kind_name(OutcomeKind k);

struct Outcome {
  OutcomeKind kind = OutcomeKind::Applied;
  std::vector<RenumberedImage> renumbered;  // Renumbered only, in applied order
  bool content_corrected = false;           // Renumbered only
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
inline Outcome outcome(OutcomeKind kind) { return Outcome{kind, {}, false}; }

// A value or an OpError.
template <class T>
using OpResult = OrError<T, OpError>;
using OpStatus = OpResult<void>;

// A Result of the storage layer as an OpResult of the given class, its
// message unchanged (Local for the log and row tests, Rejected for value
// checks).
template <class T>
OpResult<T> as_class(Result<T> result, OpErrorClass c) {
  if (!result.ok()) return OpError{c, result.error().message};
  return std::move(result).value();
}
inline OpStatus as_class(const Status& status, OpErrorClass c) {
  if (!status.ok()) return OpError{c, status.error().message};
  return {};
}
template <class T>
OpResult<T> as_local(Result<T> result) { return as_class(std::move(result), OpErrorClass::Local); }
inline OpStatus as_local(const Status& s) { return as_class(s, OpErrorClass::Local); }
template <class T>
OpResult<T> as_rejected(Result<T> result) { return as_class(std::move(result), OpErrorClass::Rejected); }
inline OpStatus as_rejected(const Status& s) { return as_class(s, OpErrorClass::Rejected); }

}  // namespace quorvel::replay

// OP_TRY(expr) / OP_ASSIGN(decl, expr): propagate a failed OpResult out of
// a function that returns an OpResult of any type.
#define OP_TRY(expr)                                         \
  do {                                                       \
    auto&& op_try_result_ = (expr);                          \
    if (!op_try_result_.ok()) return op_try_result_.error(); \
  } while (false)

#define OP_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.error();    \
  decl = std::move(tmp).value()

#define OP_ASSIGN(decl, expr) OP_ASSIGN_IMPL(QV_CONCAT(op_assign_, __LINE__), decl, expr)
