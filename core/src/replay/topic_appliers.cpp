/*
 * Applies topic creates and field writes to the topics table. Both paths look for a tombstone
 * first and for the row second, and only then read the payload. The outcome tells the caller what
 * happened: a deleted target or an outdated write is a normal outcome, a missing row is a
 * dependency still to come, and a database failure is reported apart from a bad op.
 */
#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/field_rules.h"
#include "replay/log_checks.h"
#include "replay/payload_fields.h"

namespace quorvel::replay {
namespace {

// A topic's updated_at moves only by its own set_field, so these leave it.
constexpr FieldStatement kTopicFieldUpdates[] = {
    {"kind", "UPDATE topics SET kind = ?1 WHERE id = ?2"},
    {"color", "UPDATE topics SET color = ?1 WHERE id = ?2"},
    {"title", "UPDATE topics SET title = ?1 WHERE id = ?2"},
    {"position", "UPDATE topics SET position = ?1 WHERE id = ?2"},
    {"updated_at", "UPDATE topics SET updated_at = ?1 WHERE id = ?2"},
};

}  // namespace

OpResult<Outcome> apply_topic_create(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(bool tombstoned, as_local(has_tombstone(conn, "topic", id)));
  if (tombstoned) return outcome(OutcomeKind::TargetTombstoned);
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "topics", id)));
  // A second create is refused and leaves the existing row as it is. Because the tombstone was
  // tested earlier, a create for a deleted topic does not get here.
  if (exists) return rejected(fmt::format("回放异常:topic {} 的 create 撞上已存在的行", id));

  OP_ASSIGN(std::string title, str_field(op.payload, "title"));
  OP_ASSIGN(std::string created_at, str_field(op.payload, "created_at"));
  // Colour, position and kind arrive as set_field ops of their own.
  auto inserted = conn.execute_cached(
      "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id, title,
      created_at);
  if (!inserted) return db_err(fmt::format("回放 topic create 失败({})", id), inserted.error());
  return outcome(OutcomeKind::Applied);
}

OpResult<Outcome> apply_topic_set_field(db::Connection& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  OP_ASSIGN(bool tombstoned, as_local(has_tombstone(conn, "topic", id)));
  if (tombstoned) return outcome(OutcomeKind::TargetTombstoned);
  OP_ASSIGN(bool exists, as_local(row_exists(conn, "topics", id)));
  if (!exists) {
    return missing_dependency(fmt::format(
        "回放依赖未到:topic {} 的 set_field 先于 create(引擎挂起重试,§5.3)", id));
  }

  OP_ASSIGN(std::string field, str_field(op.payload, "field"));
  OP_ASSIGN(nlohmann::json value, field_value(op.payload));
  // The value is checked before the write's age, so a malformed op is rejected even when a newer
  // write would have superseded it.
  OP_ASSIGN(SqlValue sql_value, as_rejected(topic_field_value(field, value)));
  const FieldStatement* update = find_field_statement(kTopicFieldUpdates, field);
  if (update == nullptr) return rejected(fmt::format("topic set_field 不认识的字段:{}", field));

  // Ops can arrive out of order. The comparison is per topic and field, so a late title write
  // gives way to a newer title but not to a newer colour.
  OP_ASSIGN(bool latest, as_local(is_latest_field_write(conn, "topic", id, field, op.hlc)));
  if (!latest) return outcome(OutcomeKind::Superseded);

  auto updated = run_field_update(conn, update->sql, sql_value, id);
  if (!updated) {
    return db_err(fmt::format("回放 topic set_field {} 失败({})", field, id), updated.error());
  }
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
