// The one read that most audits are made of: a constant COUNT(*) statement,
// its parameters bound, its single value returned. Internal to the audits.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

template <class... Args>
Result<int64_t> count_of(db::Connection& conn, std::string_view sql, const Args&... args) {
  QV_ASSIGN(db::Statement row, conn.query_row(sql, args...));
  return row.column_int64(0);
}

}  // namespace quorvel::sync::boot
