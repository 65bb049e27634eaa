// The first column of every row of one query, as texts: the read behind
// lists of ids and keys. A template over the caller's connection, which the
// caller keeps to one thread; the statement is prepared for this call only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::db {

// A NULL in the column is an error of the read, as for Statement::text_at.
template <class... Args>
Result<std::vector<std::string>> text_column(Connection& conn, std::string_view sql,
                                             const Args&... args) {
  QV_ASSIGN(Statement stmt, conn.prepare(sql));
  if constexpr (sizeof...(Args) > 0) {
    QV_TRY(stmt.bind_all(args...));
  }
  std::vector<std::string> out;
  for (;;) {
    QV_ASSIGN(bool found, stmt.step());
    if (!found) break;
    QV_ASSIGN(std::string value, stmt.text_at(0));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace quorvel::db
