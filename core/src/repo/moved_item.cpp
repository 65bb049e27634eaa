#include "repo/moved_item.h"

#include <fmt/format.h>

#include "base/bug.h"
#include "board/seed_columns.h"
#include "frindex/frindex.h"
#include "repo/time_text.h"

namespace quorvel::repo {
namespace {

// The key in front of every live card of the column except `skip`: "a0" for
// an empty column.
Result<std::string> front_of_column(db::Connection& conn, std::string_view column,
                                    std::string_view skip) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT position FROM items WHERE stage = ?1 AND archived_at IS NULL "
                         "AND sealed_at IS NULL AND id <> ?2 ORDER BY position ASC LIMIT 1"));
  QV_TRY(stmt.bind_all(column, skip));
  QV_ASSIGN(bool has_row, stmt.step());
  std::optional<std::string> first;
  if (has_row) {
    QV_ASSIGN(std::string key, stmt.text_at(0));
    first = std::move(key);
  }
  std::optional<std::string_view> after;
  if (first) after = *first;
  Result<std::string> key = frindex::key_between(std::nullopt, after);
  // Stored keys are canonical; a refusal here means the column's data is damaged.
  if (!key) {
    raise_bug(fmt::format("列内排序键损坏(stage={}):{}(必是 bug)", column, key.error().message));
  }
  return key;
}

}  // namespace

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
  std::optional<std::string> position;
  if (column->kind == "task") {
    QV_ASSIGN(std::string key, front_of_column(conn, target_stage, item_id));
    position = std::move(key);
  }
  std::string now = now_iso();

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
