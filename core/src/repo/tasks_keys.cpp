// Reads of one card or one column, and the keys that place a card at the
// front or the end of a column.
#include <fmt/format.h>

#include "base/bug.h"
#include "db/text_column.h"
#include "frindex/frindex.h"
#include "repo/stages.h"
#include "repo/tasks.h"

namespace quorvel::repo {
namespace {

const std::string ACTIVE_TASK_WHERE =
    std::string(
        " FROM items WHERE id = ?1 AND archived_at IS NULL AND sealed_at IS NULL "
        "AND stage IN ") +
    TASK_STAGES;

// The first column of the first row as a non-null text; absent when there
// is no row. A NULL is the database layer's type error.
template <class... Args>
Result<std::optional<std::string>> first_text(db::Connection& conn, const std::string& sql,
                                              const Args&... args) {
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(stmt.bind_all(args...));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  QV_ASSIGN(std::string text, stmt.text_at(0));
  return std::optional<std::string>{std::move(text)};
}

// Cards without a key (two devices' writes merged field by field) are no
// bound: they stand at the head of the column, before every key.
const char kNeighbourSql[] =
    "SELECT position FROM items WHERE stage = ?1 AND archived_at IS NULL AND sealed_at IS NULL "
    "AND position IS NOT NULL AND id <> ?2 ORDER BY position ";

// Stored keys are canonical, so key_between cannot refuse them; when it
// does, a key of the column is damaged.
std::string checked_key(Result<std::string> key, std::string_view column) {
  if (!key) {
    raise_bug(fmt::format("列内排序键损坏(stage={}):{}(必是 bug)", column, key.error().message));
  }
  return std::move(key).value();
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Result<std::optional<std::string>> active_task_stage(db::Connection& conn,
                                                     std::string_view item_id) {
  return first_text(conn, "SELECT stage" + ACTIVE_TASK_WHERE, item_id);
}

Result<std::optional<std::string>> active_task_position(db::Connection& conn,
                                                        std::string_view item_id) {
  return first_text(conn, "SELECT position" + ACTIVE_TASK_WHERE, item_id);
}

Result<std::optional<LiveKey>> live_task_key(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT position" + ACTIVE_TASK_WHERE));
  QV_TRY(stmt.bind_all(item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<LiveKey>{};
  QV_ASSIGN(auto key, stmt.optional_text_at(0));
  return std::optional<LiveKey>{LiveKey{std::move(key)}};
}

Result<std::vector<std::string>> column_task_ids(db::Connection& conn, std::string_view column) {
  return db::text_column(conn,
                         "SELECT id FROM items WHERE stage = ?1 AND archived_at IS NULL AND "
                         "sealed_at IS NULL ORDER BY position ASC, id ASC",
                         column);
}

Result<std::optional<std::string>> last_active_position(db::Connection& conn,
                                                        std::string_view column,
                                                        std::string_view skip) {
  return first_text(conn, std::string(kNeighbourSql) + "DESC LIMIT 1", column, skip);
}

Result<std::optional<std::string>> first_active_position(db::Connection& conn,
                                                         std::string_view column,
                                                         std::string_view skip) {
  return first_text(conn, std::string(kNeighbourSql) + "ASC LIMIT 1", column, skip);
}

Result<std::string> end_key(db::Connection& conn, std::string_view column, std::string_view skip) {
  QV_ASSIGN(auto last, last_active_position(conn, column, skip));
  return checked_key(frindex::key_between(view_of(last), std::nullopt), column);
}

Result<std::string> front_key(db::Connection& conn, std::string_view column,
                              std::string_view skip) {
  QV_ASSIGN(auto first, first_active_position(conn, column, skip));
  return checked_key(frindex::key_between(std::nullopt, view_of(first)), column);
}

}  // namespace quorvel::repo
