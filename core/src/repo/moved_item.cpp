/*
 * Checks an arriving item's target column and due day before its one INSERT. The kind of the
 * column then decides whether the row gets an ordering key, computed against the cards already
 * there. A refusal or database error in any of these steps returns at once, ahead of the write.
 */
#include "repo/moved_item.h"

#include <fmt/format.h>

#include "board/seed_columns.h"
#include "repo/due_day.h"
#include "repo/tasks.h"
#include "repo/time_text.h"

namespace quorvel::repo {

Result<int64_t> insert_moved_item(db::Connection& conn, std::string_view item_id,
                                  std::string_view content, std::string_view target_stage,
                                  std::string_view created_at,
                                  const std::optional<std::string>& due_on,
                                  std::optional<int64_t> priority) {
  if (!board::is_seed_column(target_stage)) {
    return fail(fmt::format("跨空间移动的目标列只能是内置列,收到「{}」——列身份不跨空间(§8.3)",
                            target_stage));
  }
  QV_ASSIGN(auto column, board::column_kind(conn, target_stage));
  if (!column) {
    return fail(fmt::format("目标空间没有内置列「{}」,库结构残缺,拒绝落行", target_stage));
  }
  // A day from another space passes through the same check as a local one.
  QV_TRY(ensure_due_day(due_on));
  // Stays empty for an idea column, so NULL is stored; a task column gets a key ahead of its other
  // keyed live cards.
  std::optional<std::string> position;
  if (column->kind == "task") {
    QV_ASSIGN(std::string key, front_key(conn, target_stage, item_id));
    position = std::move(key);
  }
  std::string now = now_iso();

  // ?3 fills both stage and born_stage, so they start equal; without a device_id row the subquery
  // yields NULL.
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("INSERT INTO items (id, content, stage, created_at, updated_at, due_on, "
                         "priority, position, born_stage, born_device) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?3, "
                         "(SELECT value FROM sync_meta WHERE key = 'device_id'))"));
  QV_TRY(stmt.bind_all(item_id, content, target_stage, created_at, now, due_on));
  QV_TRY(priority ? stmt.bind(7, *priority) : stmt.bind(7, db::Null{}));
  QV_TRY(stmt.bind(8, position));
  QV_TRY(stmt.run());
  return conn.changes();
}

}  // namespace quorvel::repo
