// A test space whose op log is filled row by row with chosen origins, seqs
// and payload texts, straight into the table (so payloads the strict reader
// refuses can be stored too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/test_space.h"

namespace quorvel::testing {

struct ServeLog {
  TestSpace space;
  uint64_t next_ms = 1'000;

  // Appends one op of `origin` at `seq`; returns its rowid.
  int64_t add(const std::string& origin, int64_t seq, std::string_view payload = R"({"v":1})");
  // Appends seqs first..last of `origin`.
  void add_run(const std::string& origin, int64_t first, int64_t last);
  db::Connection& conn() { return space.conn; }
};

}  // namespace quorvel::testing
