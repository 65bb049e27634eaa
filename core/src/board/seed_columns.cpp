/*
 * Answers questions about board columns from two sources. The id predicates and the SQL id lists
 * work on the constant SEED_COLUMNS table without touching the database, while column_kind reads
 * the stored board_column row. Both list functions go through one helper that filters the table
 * and leaves the quoting to id_set_sql.
 */
#include "board/seed_columns.h"

#include <algorithm>
#include <vector>

namespace quorvel::board {

bool is_seed_column(std::string_view id) {
  return std::any_of(SEED_COLUMNS.begin(), SEED_COLUMNS.end(),
                     [id](const SeedColumn& seed) { return seed.id == id; });
}

bool is_system_seed_column(std::string_view id) {
  return std::any_of(SEED_COLUMNS.begin(), SEED_COLUMNS.end(),
                     [id](const SeedColumn& seed) { return seed.system && seed.id == id; });
}

Result<std::optional<ColumnKind>> column_kind(db::Connection& conn, std::string_view id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT kind, tombstoned_at IS NOT NULL FROM board_column WHERE id = ?1"));
  QV_TRY(stmt.bind(1, id));
  QV_ASSIGN(bool has_row, stmt.step());
  // Only a missing row gives no value; a tombstoned row still returns its kind, with deleted set.
  if (!has_row) return std::optional<ColumnKind>{};
  return std::optional<ColumnKind>{ColumnKind{stmt.column_text(0), stmt.column_int64(1) != 0}};
}

std::string id_set_sql(std::span<const std::string_view> ids) {
  std::string sql = "(";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += '\'';
    sql += ids[i];
    sql += '\'';
  }
  sql += ')';
  return sql;
}

namespace {

std::string seed_id_set(bool task_seeds_only) {
  std::vector<std::string_view> ids;
  for (const SeedColumn& seed : SEED_COLUMNS) {
    // The views point into the constant table, so they stay valid while the list is built.
    if (!task_seeds_only || !seed.system) ids.push_back(seed.id);
  }
  return id_set_sql(ids);
}

}  // namespace

std::string seed_ids_sql() { return seed_id_set(false); }

std::string task_seed_ids_sql() { return seed_id_set(true); }

}  // namespace quorvel::board
