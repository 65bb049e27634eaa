#include "sync/boot/structural_audits.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cbor/strict_json.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "replay/remote_op.h"
#include "replay/shape.h"
#include "sync/boot/audit_count.h"

namespace quorvel::sync::boot {
namespace {

// The same sentence the typed reads of db::Statement give, for the one case
// they let through as "absent": a NULL where an integer must be.
Result<int64_t> required_int_at(const db::Statement& stmt, int column) {
  QV_ASSIGN(std::optional<int64_t> value, stmt.optional_int_at(column));
  if (value) return *value;
  const char* name = sqlite3_column_name(stmt.raw(), column);
  return Error{fmt::format("Invalid column type Null at index: {}, name: {}", column,
                           name ? name : ""),
               SQLITE_MISMATCH};
}

}  // namespace

Status scan_op_shapes(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq "
                         "FROM oplog"));
  while (true) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return {};
    // The payload comes first: SQLite's json_valid admits texts that the
    // strict reader refuses (a repeated key, 1e999), and those must be
    // reported as such, whatever else the row holds.
    QV_ASSIGN(std::string payload_text, stmt.text_at(5));
    auto payload = cbor::parse_strict_json(payload_text);
    // The reader's reason is internal (English, for tests and fuzz logs);
    // the sentence names the op instead.
    if (!payload) {
      QV_ASSIGN(std::string op_id, stmt.text_at(0));
      return fail(fmt::format("oplog payload 非法 JSON:op {} 的 payload 过不了严格读取", op_id));
    }

    replay::RemoteOp op;
    QV_ASSIGN(op.op_id, stmt.text_at(0));
    QV_ASSIGN(op.hlc, stmt.text_at(1));
    QV_ASSIGN(op.entity, stmt.text_at(2));
    QV_ASSIGN(op.entity_id, stmt.text_at(3));
    QV_ASSIGN(op.kind, stmt.text_at(4));
    QV_ASSIGN(op.origin_seq, required_int_at(stmt, 6));
    op.payload = std::move(*payload);

    auto shape = replay::validate_op_shape(op);
    if (!shape) {
      return fail(fmt::format("op {} 形态不过严格校验:{}", op.op_id, to_string(shape.error())));
    }
  }
}

Status audit_op_shapes(db::Connection& conn) {
  auto scanned = scan_op_shapes(conn);
  if (!scanned) {
    Error error = scanned.error();
    // A database error passes unchanged; only the scan's own findings are
    // wrapped in the audit's sentence.
    if (error.from_database()) return error;
    return fail(fmt::format("导入后 op-shape 审计不过:{},整体回滚", error.message));
  }
  return {};
}

Status audit_dual_order(db::Connection& conn) {
  // Follows the unique index on (origin, origin_seq).
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT op_id, hlc, origin FROM oplog ORDER BY origin, origin_seq"));
  std::optional<std::string> previous_origin;
  std::string previous_hlc;
  while (true) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return {};
    QV_ASSIGN(std::string op_id, stmt.text_at(0));
    QV_ASSIGN(std::string hlc, stmt.text_at(1));
    QV_ASSIGN(std::string origin, stmt.text_at(2));
    if (!clock::is_ulid_text(op_id)) {
      return fail(fmt::format("日志有非法 op_id「{}」,快照损坏?整体回滚", op_id));
    }
    auto parsed = clock::Hlc::parse(hlc);
    if (!parsed) {
      return fail(fmt::format("日志有非法 hlc「{}」({}),整体回滚", hlc, parsed.error().message));
    }
    if (previous_origin == origin && !(previous_hlc < hlc)) {
      return fail(fmt::format("origin {} 双序矛盾(seq 升而 hlc {} → {} 不升),整体回滚", origin,
                              previous_hlc, hlc));
    }
    previous_origin = std::move(origin);
    previous_hlc = std::move(hlc);
  }
}

Status audit_contiguity_and_fk(db::Connection& conn) {
  QV_ASSIGN(int64_t holes,
            count_of(conn,
                     "SELECT COUNT(*) FROM (SELECT origin FROM oplog GROUP BY origin "
                     "HAVING COUNT(*) <> MAX(origin_seq) OR MIN(origin_seq) <> 1)"));
  if (holes > 0) return fail(fmt::format("{} 个 origin 的 seq 有洞,快照损坏?整体回滚", holes));

  QV_ASSIGN(db::Statement fk, conn.prepare("PRAGMA foreign_key_check"));
  int64_t violations = 0;
  while (true) {
    QV_ASSIGN(bool has_row, fk.step());
    if (!has_row) break;
    ++violations;
  }
  if (violations > 0) {
    return fail(fmt::format("foreign_key_check 有 {} 条违例,整体回滚", violations));
  }
  return {};
}

Status audit_counter_governance(db::Connection& conn) {
  QV_ASSIGN(int64_t missing,
            count_of(conn,
                     "SELECT COUNT(*) FROM item_image WHERE item_id NOT IN "
                     "(SELECT item_id FROM item_image_counter)"));
  QV_ASSIGN(int64_t behind,
            count_of(conn,
                     "SELECT COUNT(*) FROM item_image_counter c WHERE last_seq < "
                     "(SELECT MAX(seq) FROM item_image i WHERE i.item_id = c.item_id)"));
  if (missing + behind > 0) {
    return fail(fmt::format("「图N」计数器校验不过(缺行 {} / 落后 {}),快照损坏?整体回滚", missing,
                            behind));
  }
  return {};
}

}  // namespace quorvel::sync::boot
