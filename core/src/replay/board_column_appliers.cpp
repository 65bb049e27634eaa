/*
 * Applies remote create, set_field and tombstone ops to board_column rows. Each applier first
 * reads the column's state, then decides between rejecting, waiting for a missing create,
 * reporting that nothing needs to change, and writing. A tombstone only marks the row and leaves
 * it in place, so row existence and deletion are tested separately. The appliers open no
 * transaction: they rely on the caller's to undo a partial change when they return an error.
 */
#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/field_rules.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {
namespace {

// The complete set of columns a remote set_field can change. Each statement must keep ?1 for the
// value and ?2 for the id, as run_field_update binds them in that order.
constexpr FieldStatement kColumnFieldUpdates[] = {
    {"title", "UPDATE board_column SET title = ?1 WHERE id = ?2"},
    {"position", "UPDATE board_column SET position = ?1 WHERE id = ?2"},
};

// The defaults describe a column without a row, so callers must look at exists before the other
// two members.
struct ColumnMarker {
  bool exists = false;
  int64_t system = 0;
  std::optional<std::string> tombstoned_at;
};

Result<ColumnMarker> read_column_marker(db::Connection& conn, std::string_view id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare_cached("SELECT system, tombstoned_at FROM board_column WHERE id = ?1"));
  QV_TRY(stmt.bind(1, id));
  QV_ASSIGN(bool has_row, stmt.step());
  // No row is a normal answer and not an error, which lets the caller report a missing dependency
  // instead of a database failure.
  if (!has_row) return ColumnMarker{};
  return ColumnMarker{true, stmt.column_int64(0), stmt.column_optional_text(1)};
}

}  // namespace

OpResult<Outcome> apply_board_column_create(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  // This test must come before the one for the row. A tombstoned column keeps its row, so a late
  // create would otherwise be rejected as a collision.
  OP_ASSIGN(bool tombstoned, as_local(has_tombstone(conn, "board_column", id)));
  if (tombstoned) return outcome(OutcomeKind::TargetTombstoned);
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "board_column", id)));
  if (exists) {
    // A second delivery of the same op is stopped by the log check before any applier runs, so a
    // row found here did not come from this op.
    return rejected(fmt::format("回放异常:board_column {} 的 create 撞上已存在的行", id));
  }

  // Every member is read before the INSERT, so a bad payload ends the op with nothing written. The
  // payload's "system" member is not read.
  OP_ASSIGN(std::string title, str_field(op.payload, "title"));
  OP_ASSIGN(std::string kind, str_field(op.payload, "kind"));
  OP_ASSIGN(std::string position, str_field(op.payload, "position"));
  OP_ASSIGN(std::string created_at, str_field(op.payload, "created_at"));
  // Only the schema's seed columns are system columns; a user's never is.
  auto inserted = conn.execute_cached(
      "INSERT INTO board_column (id, title, kind, system, position, created_at) "
      "VALUES (?1, ?2, ?3, 0, ?4, ?5)",
      id, title, kind, position, created_at);
  if (!inserted) {
    return db_err(fmt::format("回放 board_column create 失败({})", id), inserted.error());
  }
  return outcome(OutcomeKind::Applied);
}

// No tombstone test: a tombstoned column keeps its row, and its title and
// position still follow last-writer-wins.
OpResult<Outcome> apply_board_column_set_field(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "board_column", id)));
  if (!exists) {
    // Reported as a missing dependency and not as a rejection, because the create may still arrive
    // and the op can then succeed.
    return missing_dependency(fmt::format(
        "回放依赖未到:board_column {} 的 set_field 先于 create(引擎挂起重试,§5.3)", id));
  }

  OP_ASSIGN(std::string field, str_field(op.payload, "field"));
  OP_ASSIGN(nlohmann::json value, field_value(op.payload));
  // The value is checked before the age of the op, so an invalid value is rejected even when a
  // newer write would have superseded it.
  OP_ASSIGN(SqlValue sql_value, as_rejected(board_column_field_value(field, value)));
  const FieldStatement* update = find_field_statement(kColumnFieldUpdates, field);
  if (update == nullptr) {
    return rejected(fmt::format("board_column set_field 不认识的字段:{}", field));
  }

  // Only the newest write of this field may touch the row. If a title write with a later HLC is
  // already known, an older one arriving now is Superseded and the row keeps the later title.
  OP_ASSIGN(bool latest,
            as_local(is_latest_field_write(conn, "board_column", id, field, op.hlc)));
  if (!latest) return outcome(OutcomeKind::Superseded);

  auto updated = run_field_update(conn, update->sql, sql_value, id);
  if (!updated) {
    return db_err(fmt::format("回放 board_column set_field {} 失败({})", field, id),
                  updated.error());
  }
  return outcome(OutcomeKind::Applied);
}

// Of several tombstones of one column the smallest HLC counts, so every
// device ends with the same marker whatever the order of arrival.
OpResult<Outcome> apply_board_column_tombstone(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(ColumnMarker column, as_local(read_column_marker(conn, id)));
  if (!column.exists) {
    return missing_dependency(fmt::format(
        "回放依赖未到:board_column {} 的 tombstone 先于 create(引擎挂起重试,§5.3)", id));
  }
  // Any value other than 0 counts as a system column. Columns created by apply_board_column_create
  // hold 0 and pass.
  if (column.system != 0) {
    return rejected(fmt::format(
        "回放异常:board_column {} 是系统列却收到 tombstone(库损坏?系统列不可删)", id));
  }
  // HLCs are compared as text, so their text order must match their time order. With "b" stored,
  // an incoming "c" or another "b" is Superseded, while "a" goes on and replaces it. A column
  // without a marker always goes on.
  if (column.tombstoned_at && *column.tombstoned_at <= op.hlc) {
    return outcome(OutcomeKind::Superseded);
  }

  // The schema refuses any change of the marker without this row, and
  // deletes the row in the same statement that uses it.
  auto authorised = conn.execute_cached(
      "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
      "VALUES (?1, ?2, ?3, ?4, 'apply_min')",
      id, op.op_id, column.tombstoned_at, op.hlc);
  if (!authorised) {
    return db_err(fmt::format("登记列墓碑授权失败({})", id), authorised.error());
  }
  // The value written must be the to_hlc just registered, and the marker must still be the
  // from_hlc read above, which is NULL for a first tombstone. Nothing may change the marker
  // between the two statements.
  auto marked = conn.execute_cached("UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2",
                                    op.hlc, id);
  if (!marked) {
    // The row registered above is not removed here; the caller's rollback takes it away with the
    // rest.
    return db_err(fmt::format("回放 board_column tombstone 失败({})", id), marked.error());
  }
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
