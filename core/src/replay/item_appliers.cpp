/*
 * Replays create and set_field ops onto the rows of items. Each applier asks about a tombstone
 * first, then about the row, then checks the payload and the board column a stage points at, and
 * writes last, so an op that stops early has changed no row. A set_field must also be the newest
 * write of its field in the log, so the stored value follows HLC order, not arrival order.
 */
#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/field_rules.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {
namespace {

// ?4 is used twice, so a new row starts with updated_at equal to created_at. The binds in
// apply_item_create go by these numbers; a change here has to be made there too.
constexpr std::string_view kInsertItem =
    "INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, "
    "priority, position, sealed_at, born_stage, born_device) "
    "VALUES (?1, ?2, ?3, ?4, ?4, NULL, ?5, ?6, ?7, NULL, ?8, ?9)";

// An applied field also stamps the receiving device's time on updated_at
// (device-local, never synchronised).
constexpr FieldStatement kItemFieldUpdates[] = {
    {"stage",
     "UPDATE items SET stage = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"content",
     "UPDATE items SET content = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"done_at",
     "UPDATE items SET done_at = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"due_on",
     "UPDATE items SET due_on = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"position",
     "UPDATE items SET position = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"sealed_at",
     "UPDATE items SET sealed_at = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"archived_at",
     "UPDATE items SET archived_at = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
    {"priority",
     "UPDATE items SET priority = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
     "WHERE id = ?2"},
};

SqlValue optional_text_value(const std::optional<std::string>& text) {
  if (text) return *text;
  return db::Null{};
}

}  // namespace

// A column that isn't here yet gives a missing dependency, not a rejection, as its create may
// still arrive. `what` only tells the message which payload field named the column.
OpStatus require_stage_column(db::Connection& conn, std::string_view stage, std::string_view what,
                              std::string_view item_id) {
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "board_column", stage)));
  if (!exists) {
    return missing_dependency(fmt::format(
        "回放依赖未到:item {} 的 {} 指向本机还没有的看板列 {}(引擎挂起重试,§4.2)", item_id, what,
        stage));
  }
  return {};
}

OpResult<Outcome> apply_item_create(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  // Asked of the log, not the table: a create that arrives after the delete finds no row and would
  // otherwise bring the item back.
  OP_ASSIGN(bool tombstoned, as_local(has_tombstone(conn, "item", id)));
  if (tombstoned) return outcome(OutcomeKind::TargetTombstoned);
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "items", id)));
  // Refused rather than written over, since the row may already carry later field writes.
  if (exists) return rejected(fmt::format("回放异常:item {} 的 create 撞上已存在的行", id));

  OP_ASSIGN(std::string stage, str_field(op.payload, "stage"));
  OP_TRY(require_stage_column(conn, stage, "create.stage", id));

  OP_ASSIGN(std::string content, str_field(op.payload, "content"));
  OP_ASSIGN(std::string created_at, str_field(op.payload, "created_at"));
  OP_ASSIGN(auto due_on, opt_str_field(op.payload, "due_on"));
  OP_ASSIGN(auto position, opt_str_field(op.payload, "position"));
  OP_ASSIGN(auto born_stage, opt_str_field(op.payload, "born_stage"));
  OP_ASSIGN(auto born_device, opt_str_field(op.payload, "born_device"));
  OP_ASSIGN(std::optional<int64_t> priority, opt_int_field(op.payload));

  // The lambda gives the prepare, the binds and the run one Status, so a single check covers a
  // failure in any of them. bind_all fills ?1 to ?5 in order, the rest go by number; without a
  // priority, ?6 is NULL.
  auto inserted = [&]() -> Status {
    QV_ASSIGN(db::Statement stmt, conn.prepare_cached(kInsertItem));
    QV_TRY(stmt.bind_all(id, content, stage, created_at, due_on));
    QV_TRY(bind_sql_value(stmt, 6, priority ? SqlValue{*priority} : SqlValue{db::Null{}}));
    QV_TRY(bind_sql_value(stmt, 7, optional_text_value(position)));
    QV_TRY(bind_sql_value(stmt, 8, optional_text_value(born_stage)));
    QV_TRY(bind_sql_value(stmt, 9, optional_text_value(born_device)));
    return stmt.run();
  }();
  if (!inserted) return db_err(fmt::format("回放 item create 失败({})", id), inserted.error());
  return outcome(OutcomeKind::Applied);
}

OpResult<Outcome> apply_item_set_field(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(bool tombstoned, as_local(has_tombstone(conn, "item", id)));
  if (tombstoned) return outcome(OutcomeKind::TargetTombstoned);
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "items", id)));
  // With neither a row nor a tombstone the create may still be on its way, so the op waits instead
  // of being refused.
  if (!exists) {
    return missing_dependency(fmt::format(
        "回放依赖未到:item {} 的 set_field 先于 create(引擎挂起重试,§5.3)", id));
  }

  OP_ASSIGN(std::string field, str_field(op.payload, "field"));
  OP_ASSIGN(nlohmann::json value, field_value(op.payload));
  OP_ASSIGN(SqlValue sql_value, as_rejected(item_field_value(field, value)));
  // The field name only picks one of the fixed statements and never becomes part of the SQL.
  const FieldStatement* update = find_field_statement(kItemFieldUpdates, field);
  if (update == nullptr) return rejected(fmt::format("item set_field 不认识的字段:{}", field));

  // The column must be here even when this write loses: the engine then
  // retries it after the column's create, and every device logs it alike.
  if (field == "stage") {
    OP_ASSIGN(std::string stage, str_field(op.payload, "value"));
    OP_TRY(require_stage_column(conn, stage, "set_field{stage}", id));
  }

  // A create counts as a write of every field. With the create at HLC 1 and set_fields of due_on
  // at 3 and 5 in the log, the op at 3 finds 5 as the newest and is superseded, leaving the row as
  // it is.
  OP_ASSIGN(bool latest, as_local(is_latest_field_write(conn, "item", id, field, op.hlc)));
  if (!latest) return outcome(OutcomeKind::Superseded);

  auto updated = run_field_update(conn, update->sql, sql_value, id);
  if (!updated) {
    return db_err(fmt::format("回放 item set_field {} 失败({})", field, id), updated.error());
  }
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
