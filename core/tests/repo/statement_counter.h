// Counts the top-level statements a connection runs while a counter is
// alive, through SQLite's statement trace (trigger programs, reported with a
// leading "--", are not counted).
#pragma once

#include <sqlite3.h>

#include <cstring>

#include "db/sqlite.h"

namespace quorvel::testing {

class StatementCounter {
 public:
  explicit StatementCounter(db::Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &StatementCounter::on_trace, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  int count() const { return count_; }

 private:
  static int on_trace(unsigned, void* self, void*, void* text) {
    const char* sql = static_cast<const char*>(text);
    if (sql == nullptr || std::strncmp(sql, "--", 2) != 0) ++static_cast<StatementCounter*>(self)->count_;
    return 0;
  }

  db::Connection& conn_;
  int count_ = 0;
};

}  // namespace quorvel::testing
