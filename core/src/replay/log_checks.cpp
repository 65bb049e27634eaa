/*
 * Answers the appliers' questions from two places: tombstones and newest writes come from the
 * index over the log, row existence and deletes from the fixed statements in kTables. A table has
 * to be listed there before an applier can name it; an unlisted name ends in raise_bug.
 */
#include "replay/log_checks.h"

#include <fmt/format.h>

#include "base/bug.h"
#include "replay/log_index.h"

namespace quorvel::replay {
namespace {

struct TableStatements {
  std::string_view table;
  std::string_view exists;
  std::string_view remove;  // empty where replay never deletes rows
};

constexpr TableStatements kTables[] = {
    {"items", "SELECT 1 FROM items WHERE id = ?1", "DELETE FROM items WHERE id = ?1"},
    {"topics", "SELECT 1 FROM topics WHERE id = ?1", "DELETE FROM topics WHERE id = ?1"},
    {"item_comment", "SELECT 1 FROM item_comment WHERE id = ?1",
     "DELETE FROM item_comment WHERE id = ?1"},
    {"board_column", "SELECT 1 FROM board_column WHERE id = ?1", ""},
    {"item_image", "SELECT 1 FROM item_image WHERE id = ?1", ""},
};

const TableStatements& statements_of(std::string_view table) {
  for (const auto& t : kTables) {
    if (t.table == table) return t;
  }
  raise_bug(fmt::format("回放不写表 {},必是 bug", table));
}

}  // namespace

Result<bool> is_latest_field_write(db::Connection& conn, std::string_view entity,
                                   std::string_view entity_id, std::string_view field,
                                   std::string_view hlc) {
  QV_ASSIGN(std::optional<std::string> latest,
            latest_field_write_hlc(conn, entity, entity_id, field));
  // Equality is enough because the op itself is among the writes compared: with 5 as the newest
  // HLC, the op at 5 passes and the op at 3 fails.
  return latest.has_value() && *latest == hlc;
}

Result<bool> has_tombstone(db::Connection& conn, std::string_view entity,
                           std::string_view entity_id) {
  return has_logged_tombstone(conn, entity, entity_id);
}

Result<bool> row_exists(db::Connection& conn, std::string_view table, std::string_view id) {
  QV_ASSIGN(auto hit, conn.query_int_cached(statements_of(table).exists, id));
  // The query gives a 1 or no row at all, so having a value is the answer.
  return hit.has_value();
}

OpResult<Outcome> apply_entity_tombstone(db::Connection& conn, std::string_view table,
                                         std::string_view entity_id) {
  const auto& statements = statements_of(table);
  if (statements.remove.empty()) raise_bug(fmt::format("表 {} 的行不删,必是 bug", table));
  // A delete that matches no row still succeeds, which lets a tombstone arrive before the create
  // it cancels.
  auto deleted = conn.execute_cached(statements.remove, entity_id);
  if (!deleted) {
    return db_err(fmt::format("回放 tombstone 失败({} {})", table, entity_id), deleted.error());
  }
  return outcome(OutcomeKind::Applied);
}

}  // namespace quorvel::replay
