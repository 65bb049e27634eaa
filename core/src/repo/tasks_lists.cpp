// The card lists of the board: a topic pass over every listed card's links
// and a card pass, joined in memory, so a list costs two statements.
#include "repo/organized.h"
#include "repo/stages.h"
#include "repo/tasks.h"

namespace quorvel::repo {

const std::string ARCHIVED_TASKS_WHERE = std::string("i.stage IN ") + TASK_STAGES +
                                         " AND i.archived_at IS NOT NULL AND i.sealed_at IS NULL";

namespace {

const std::string LIVE_TASKS_WHERE = std::string("i.stage IN ") + TASK_STAGES +
                                     " AND i.archived_at IS NULL AND i.sealed_at IS NULL";

}  // namespace

Result<std::vector<TaskRow>> task_rows(db::Connection& conn, std::string_view where,
                                       std::string_view order) {
  QV_ASSIGN(TagRefMap tags, tag_refs_where(conn, where));

  std::string sql =
      "SELECT i.id, i.content, i.stage, i.due_on, i.priority, i.sealed_at, i.done_at, "
      "i.born_device, i.created_at FROM items i WHERE ";
  sql += where;
  sql += " ORDER BY ";
  sql += order;
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  std::vector<TaskRow> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    TaskRow row;
    QV_ASSIGN(row.id, stmt.text_at(0));
    QV_ASSIGN(row.content, stmt.text_at(1));
    QV_ASSIGN(row.stage, stmt.text_at(2));
    QV_ASSIGN(row.due_on, stmt.optional_text_at(3));
    QV_ASSIGN(row.priority, stmt.optional_int_at(4));
    QV_ASSIGN(row.sealed_at, stmt.optional_text_at(5));
    QV_ASSIGN(row.done_at, stmt.optional_text_at(6));
    QV_ASSIGN(row.born_device, stmt.optional_text_at(7));
    QV_ASSIGN(row.created_at, stmt.text_at(8));
    row.topics = take_tags(tags, row.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<TaskRow>> list_tasks(db::Connection& conn) {
  return task_rows(conn, LIVE_TASKS_WHERE, "i.position ASC, i.id ASC");
}

Result<std::vector<TaskRow>> archived_tasks(db::Connection& conn) {
  return task_rows(conn, ARCHIVED_TASKS_WHERE, ARCHIVED_TASKS_ORDER);
}

Result<std::vector<TaskRow>> sealed_tasks(db::Connection& conn) {
  return task_rows(conn, "i.sealed_at IS NOT NULL",
                   "COALESCE(i.done_at, i.sealed_at) DESC, i.id DESC");
}

}  // namespace quorvel::repo
