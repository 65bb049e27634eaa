// Result<T>: the value of an operation, or the complete sentence that says why
// there is none. Every refusal that input can reach travels as a Result; the
// sentence in Error::message is shown to the user unchanged, so it is built
// where the failure happens and never re-worded on the way up.
//
// Programming errors are not Results: see base/bug.h.
#pragma once

#include <string>
#include <utility>

#include "base/or_error.h"

namespace quorvel {

struct Error {
  // The complete human-readable sentence; for a database failure, SQLite's
  // own message (a schema trigger's RAISE text reaches the user verbatim).
  std::string message;
  // The extended SQLite result code when the failure came from the database,
  // 0 otherwise. Lets callers tell a constraint failure from other errors.
  int sqlite_code = 0;

  bool from_database() const { return sqlite_code != 0; }
};

inline Error fail(std::string message) { return Error{std::move(message), 0}; }

template <class T>
using Result = OrError<T, Error>;
using Status = Result<void>;

}  // namespace quorvel

// Propagates a failed Result out of the enclosing function, which must itself
// return a Result. QV_TRY(expr) for any Result; QV_ASSIGN(decl, expr) also
// binds the value: QV_ASSIGN(auto id, repo::add_item(conn, text));
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

#define QV_TRY(expr)                                             \
  do {                                                           \
    auto&& qv_try_result_ = (expr);                              \
    if (!qv_try_result_.ok()) return qv_try_result_.error();     \
  } while (false)

#define QV_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.error();    \
  decl = std::move(tmp).value()

#define QV_ASSIGN(decl, expr) QV_ASSIGN_IMPL(QV_CONCAT(qv_assign_, __LINE__), decl, expr)
