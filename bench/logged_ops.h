// A space's op log as a peer receives it: every op as a remote op, each
// origin's in origin_seq order.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "bench_space.h"
#include "replay/remote_op.h"

namespace quorvel::bench_support {

inline std::vector<replay::RemoteOp> logged_ops(db::Connection& conn) {
  std::vector<replay::RemoteOp> out;
  auto stmt = must(conn.prepare(
      "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog "
      "ORDER BY origin, origin_seq"));
  while (must(stmt.step())) {
    out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                   stmt.column_text(3), stmt.column_text(4),
                   nlohmann::json::parse(stmt.column_text(5)), stmt.column_int64(6)});
  }
  return out;
}

}  // namespace quorvel::bench_support
