// The writes of tasks: the insert of a new card and the guarded one-row
// writes of its fields and states. Keys a write needs are computed before
// its statement runs, whether or not its guard then matches.
#include "repo/tasks.h"

#include "clock/ulid.h"
#include "repo/due_day.h"
#include "repo/stages.h"
#include "repo/time_text.h"

namespace quorvel::repo {
namespace {

// The guard of a write that only a live task passes; ?1 is the id.
const std::string LIVE_TASK_GUARD =
    std::string(" WHERE id = ?1 AND stage IN ") + TASK_STAGES +
    " AND archived_at IS NULL AND sealed_at IS NULL";

Status bind_optional_int(db::Statement& stmt, int index, std::optional<int64_t> value) {
  return value ? stmt.bind(index, *value) : stmt.bind(index, db::Null{});
}

}  // namespace

Result<std::string> insert_task(db::Connection& conn, std::string_view title,
                                const std::optional<std::string>& due_on,
                                std::optional<int64_t> priority) {
  QV_TRY(ensure_due_day(due_on));
  std::string id = clock::new_ulid();
  std::string now = now_iso();
  // The new id matches no row yet, so no card is skipped.
  QV_ASSIGN(std::string key, end_key(conn, "todo", id));
  // born_device comes from sync_meta inside the statement; when the row is
  // missing the schema's guard refuses the NULL.
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("INSERT INTO items (id, content, stage, created_at, updated_at, due_on, "
                         "priority, position, born_stage, born_device) "
                         "VALUES (?1, ?2, 'todo', ?3, ?3, ?4, ?5, ?6, 'todo', "
                         "(SELECT value FROM sync_meta WHERE key = 'device_id'))"));
  QV_TRY(stmt.bind_all(id, title, now, due_on));
  QV_TRY(bind_optional_int(stmt, 5, priority));
  QV_TRY(stmt.bind(6, key));
  QV_TRY(stmt.run());
  return id;
}

Result<int64_t> rename_task(db::Connection& conn, std::string_view item_id,
                            std::string_view title) {
  return conn.execute("UPDATE items SET content = ?2, updated_at = ?3" + LIVE_TASK_GUARD, item_id,
                      title, now_iso());
}

Result<int64_t> set_task_due(db::Connection& conn, std::string_view item_id,
                             const std::optional<std::string>& due_on) {
  QV_TRY(ensure_due_day(due_on));
  return conn.execute("UPDATE items SET due_on = ?2, updated_at = ?3" + LIVE_TASK_GUARD, item_id,
                      due_on, now_iso());
}

Result<int64_t> set_task_priority(db::Connection& conn, std::string_view item_id,
                                  std::optional<int64_t> priority) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("UPDATE items SET priority = ?2, updated_at = ?3" + LIVE_TASK_GUARD));
  QV_TRY(stmt.bind(1, item_id));
  QV_TRY(bind_optional_int(stmt, 2, priority));
  QV_TRY(stmt.bind(3, now_iso()));
  QV_TRY(stmt.run());
  return conn.changes();
}

Result<int64_t> set_task_stage(db::Connection& conn, std::string_view item_id,
                               std::string_view from, std::string_view to) {
  std::string now = now_iso();
  QV_ASSIGN(std::string key, end_key(conn, to, item_id));
  // `stage` inside the CASE is the row's old stage: done_at is stamped only
  // on entering done from another column and never cleared.
  return conn.execute(
      "UPDATE items SET stage = ?3, updated_at = ?4, position = ?5, "
      "done_at = CASE WHEN stage <> 'done' AND ?3 = 'done' THEN ?4 ELSE done_at END "
      "WHERE id = ?1 AND stage = ?2 AND archived_at IS NULL AND sealed_at IS NULL",
      item_id, from, to, now, key);
}

Result<int64_t> set_task_position(db::Connection& conn, std::string_view item_id,
                                  std::string_view column, std::string_view key) {
  return conn.execute(
      "UPDATE items SET position = ?3 "
      "WHERE id = ?1 AND stage = ?2 AND archived_at IS NULL AND sealed_at IS NULL",
      item_id, column, key);
}

Result<int64_t> archive_task(db::Connection& conn, std::string_view item_id) {
  return conn.execute("UPDATE items SET archived_at = ?2, updated_at = ?2" + LIVE_TASK_GUARD,
                      item_id, now_iso());
}

Result<int64_t> restore_task(db::Connection& conn, std::string_view item_id,
                             std::string_view column) {
  std::string now = now_iso();
  QV_ASSIGN(std::string key, end_key(conn, column, item_id));
  return conn.execute(
      "UPDATE items SET archived_at = NULL, updated_at = ?3, position = ?4 "
      "WHERE id = ?1 AND stage = ?2 AND archived_at IS NOT NULL AND sealed_at IS NULL",
      item_id, column, now, key);
}

Result<int64_t> seal_task(db::Connection& conn, std::string_view item_id) {
  return conn.execute(
      "UPDATE items SET sealed_at = ?2, updated_at = ?2 "
      "WHERE id = ?1 AND stage = 'done' AND archived_at IS NULL AND sealed_at IS NULL",
      item_id, now_iso());
}

Result<int64_t> seal_all_done(db::Connection& conn) {
  return conn.execute(
      "UPDATE items SET sealed_at = ?1, updated_at = ?1 "
      "WHERE stage = 'done' AND archived_at IS NULL AND sealed_at IS NULL",
      now_iso());
}

Result<int64_t> unseal_task(db::Connection& conn, std::string_view item_id,
                            std::optional<std::string_view> column) {
  std::string now = now_iso();
  if (!column) {
    return conn.execute(
        "UPDATE items SET sealed_at = NULL, updated_at = ?2 WHERE id = ?1 AND sealed_at IS NOT NULL",
        item_id, now);
  }
  QV_ASSIGN(std::string key, end_key(conn, *column, item_id));
  return conn.execute(
      "UPDATE items SET sealed_at = NULL, updated_at = ?2, position = ?3 "
      "WHERE id = ?1 AND sealed_at IS NOT NULL",
      item_id, now, key);
}

Result<int64_t> promote_to_todo(db::Connection& conn, std::string_view item_id) {
  std::string now = now_iso();
  QV_ASSIGN(std::string key, front_key(conn, "todo", item_id));
  return conn.execute(std::string("UPDATE items SET stage = 'todo', updated_at = ?2, position = ?3 "
                                  "WHERE id = ?1 AND archived_at IS NULL AND stage IN ") +
                          IDEA_STAGES,
                      item_id, now, key);
}

Result<int64_t> revert_to_idea(db::Connection& conn, std::string_view item_id,
                               std::string_view idea_column) {
  // Stage and attributes change in one statement, so the schema's coupling
  // of stage kind and task attributes holds at every step.
  return conn.execute(
      "UPDATE items SET stage = ?2, updated_at = ?3, position = NULL, due_on = NULL, "
      "priority = NULL WHERE id = ?1 AND stage = 'todo' AND archived_at IS NULL",
      item_id, idea_column, now_iso());
}

}  // namespace quorvel::repo
