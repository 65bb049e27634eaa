// The listing of the columns and the checks the column operations share.
#include "board/columns.h"

#include <fmt/format.h>

#include <algorithm>

#include "board/seed_columns.h"

namespace quorvel::board {

// Works in two passes: the first copies the stored fields, the second fills in the derived ones
// through the same helpers that delete_column relies on, so the listing and the operation agree on
// what can be deleted.
Result<std::vector<BoardColumnRow>> list_columns(db::Connection& conn) {
  std::vector<BoardColumnRow> rows;
  {
    // Ordering by id as well gives columns that share a position a fixed order.
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("SELECT id, title, kind, system, position, tombstoned_at IS NOT NULL "
                           "FROM board_column ORDER BY position, id"));
    for (;;) {
      QV_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      BoardColumnRow row;
      QV_ASSIGN(row.id, stmt.text_at(0));
      QV_ASSIGN(row.title, stmt.text_at(1));
      QV_ASSIGN(row.kind, stmt.text_at(2));
      row.system = stmt.column_int64(3) == 1;
      QV_ASSIGN(row.position, stmt.text_at(4));
      row.tombstoned = stmt.column_int64(5) != 0;
      rows.push_back(std::move(row));
    }
  }
  // The rows are all read before the counts, one query per column.
  for (BoardColumnRow& row : rows) {
    row.title_overridden = title_is_overridden(row.id, row.title);
    row.deletable = !undeletable_reason(row.id, row.system).has_value();
    QV_ASSIGN(row.live_items, live_item_count(conn, row.id));
  }
  return rows;
}

// COUNT without GROUP BY gives one row in every case, so an empty column or an unknown id comes
// out as 0 and not as an error.
Result<int64_t> live_item_count(db::Connection& conn, std::string_view id) {
  QV_ASSIGN(db::Statement stmt,
            conn.query_row("SELECT COUNT(*) FROM items WHERE stage = ?1 AND archived_at IS NULL "
                           "AND sealed_at IS NULL",
                           id));
  return stmt.column_int64(0);
}

bool title_is_overridden(std::string_view id, std::string_view title) {
  auto seed = std::find_if(SEED_COLUMNS.begin(), SEED_COLUMNS.end(),
                           [id](const SeedColumn& s) { return s.id == id; });
  return seed == SEED_COLUMNS.end() || seed->title != title;
}

// Decides from its arguments alone, without a query, so the caller must pass the system flag as
// stored in the row.
std::optional<std::string> undeletable_reason(std::string_view id, bool system) {
  if (system) return fmt::format("「{}」是系统列(灵感),不可删除", id);
  if (id == "todo") {
    return std::string(
        "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名");
  }
  if (id == "done") {
    return std::string(
        "这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名");
  }
  return std::nullopt;
}

Status ensure_editable(db::Connection& conn, std::string_view id, std::string_view action) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT system, tombstoned_at FROM board_column WHERE id = ?1"));
  QV_TRY(stmt.bind(1, id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return fail(fmt::format("列不存在:{}", id));
  if (stmt.column_int64(0) == 1) return fail(fmt::format("「{}」是系统列(灵感),不可{}", id, action));
  if (!stmt.column_is_null(1)) {
    return fail(fmt::format("这一列已删除,不可{}(已删的列是只读的)", action));
  }
  return {};
}

}  // namespace quorvel::board
