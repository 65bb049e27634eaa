#include <fmt/format.h>

#include "cbor/canonical_text.h"
#include "cbor/strict_json.h"
#include "replay/apply.h"

namespace quorvel::replay {

Result<std::optional<bool>> logged_op_matches(db::Connection& conn, const RemoteOp& op) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached("SELECT hlc, entity, entity_id, kind, payload, origin_seq "
                                "FROM oplog WHERE op_id = ?1"));
  QV_TRY(stmt.bind(1, op.op_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<bool>{};

  // The log's CHECK admits only valid JSON, but a row written by an older
  // or damaged writer may still hold a text the strict reader refuses;
  // that is a fault of this device, not of the op.
  auto logged_payload = cbor::parse_strict_json(stmt.column_text(4));
  if (!logged_payload) {
    return fail(fmt::format("日志里 op {} 的 payload 不是合法 JSON,无法比对", op.op_id));
  }
  bool same = stmt.column_text(0) == op.hlc && stmt.column_text(1) == op.entity &&
              stmt.column_text(2) == op.entity_id && stmt.column_text(3) == op.kind &&
              stmt.column_int64(5) == op.origin_seq &&
              cbor::payload_equal(*logged_payload, op.payload);
  return std::optional<bool>{same};
}

}  // namespace quorvel::replay
