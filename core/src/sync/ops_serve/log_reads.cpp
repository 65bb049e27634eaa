/*
 * Reads the op log in bounded pieces for the code that serves it to peers. A plan takes its bound
 * from snapshot_rowid, steps between origins with seek_origin_after and reads their ops with
 * read_run; passing the same bound throughout keeps rows added later out of the plan. No position
 * is kept here: the caller holds it and passes it back in.
 */
#include "sync/ops_serve/log_reads.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "cbor/strict_json.h"
#include "sync/ops_serve/serve_types.h"

namespace quorvel::sync::ops_serve {

Result<int64_t> snapshot_rowid(db::Connection& conn) {
  auto max_rowid = conn.query_int_cached("SELECT COALESCE(MAX(rowid), 0) FROM oplog");
  if (!max_rowid.ok()) {
    return fail(fmt::format("取 oplog 快照边界失败:{}", max_rowid.error().message));
  }
  return max_rowid.value().value_or(0);
}

Result<std::optional<std::string>> seek_origin_after(db::Connection& conn,
                                                     const std::optional<std::string>& after,
                                                     int64_t bound) {
  QV_ASSIGN(
      db::Statement stmt,
      conn.prepare_cached(
          "SELECT origin FROM oplog WHERE origin > ?1 AND rowid <= ?2 ORDER BY origin LIMIT 1"));
  QV_TRY(stmt.bind_all(std::string_view(after ? *after : std::string()), bound));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  QV_ASSIGN(std::string origin, stmt.text_at(0));
  return std::optional<std::string>{std::move(origin)};
}

Result<Run> read_run(db::Connection& conn, std::string_view origin, int64_t from, int64_t bound) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached(
                "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog "
                "WHERE origin = ?1 AND origin_seq >= ?2 AND rowid <= ?3 ORDER BY origin_seq "
                "LIMIT ?4"));
  QV_TRY(stmt.bind_all(origin, from, bound, kRunRows));
  Run run;
  size_t total_bytes = 0;
  int64_t rows_read = 0;
  bool left_out = false;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    ++rows_read;
    replay::RemoteOp op;
    QV_ASSIGN(op.op_id, stmt.text_at(0));
    QV_ASSIGN(op.hlc, stmt.text_at(1));
    QV_ASSIGN(op.entity, stmt.text_at(2));
    QV_ASSIGN(op.entity_id, stmt.text_at(3));
    QV_ASSIGN(op.kind, stmt.text_at(4));
    QV_ASSIGN(std::string payload_text, stmt.text_at(5));
    op.origin_seq = stmt.column_int64(6);
    // The schema's json_valid CHECK is looser than the strict reader (1e999,
    // a lone surrogate escape, a repeated key pass it), so a stored payload
    // can still be one no peer would accept.
    auto payload = cbor::parse_strict_json(payload_text);
    // One bad payload fails the whole run, ops already gathered included, rather than leaving a
    // silent gap in the origin's sequence.
    if (!payload.ok()) {
      return fail(fmt::format("内部错:oplog 里 op {} 的 payload 不是合法 JSON,无法送出", op.op_id));
    }
    op.payload = std::move(payload).value();
    // Callers resume at the last origin_seq + 1, which would overflow here.
    if (op.origin_seq == std::numeric_limits<int64_t>::max()) {
      return fail(fmt::format("内部错:{} 的 origin_seq 到了 i64::MAX,无法续号", origin));
    }
    const size_t op_bytes = replay::encoded_op_len(op);
    // The first op passes whatever its size, or one op above the budget would block its origin for
    // good. If a 300,000-byte op comes first, the run holds just that op; the next row is read,
    // dropped, and read again by the following call.
    if (!run.ops.empty() && total_bytes + op_bytes > kFrameBytes) {
      left_out = true;
      break;
    }
    total_bytes += op_bytes;
    run.ops.push_back(std::move(op));
  }
  // Reading exactly 500 rows counts as incomplete even if no more exist, because the LIMIT hides
  // that; the next read then comes back empty. 120 rows with none left out is complete.
  run.complete = !left_out && rows_read < kRunRows;
  return run;
}

}  // namespace quorvel::sync::ops_serve
