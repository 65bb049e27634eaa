// The card lists of the board: a topic pass over every listed card's links
// and a card pass, joined in memory, so a list costs two statements.
#include "repo/organized.h"
#include "repo/stages.h"
#include "repo/tasks.h"

namespace quorvel::repo {

const std::string ARCHIVED_TASKS_WHERE = std::string("i.stage IN ") + TASK_STAGES +
                                         " AND i.archived_at IS NOT NULL AND i.sealed_at IS NULL";

namespace {

// One of the three lists: which cards, what they are sorted by before the
// id (kept in step with the two orders below) and in which direction. All
// fixed fragments of the code naming `items` as `i`.
struct ListShape {
  std::string where;
  const char* key;
  const char* order;
};

const ListShape& live_shape() {
  static const ListShape shape{std::string("i.stage IN ") + TASK_STAGES +
                                   " AND i.archived_at IS NULL AND i.sealed_at IS NULL",
                               "i.position", "i.position ASC, i.id ASC"};
  return shape;
}

const ListShape& archived_shape() {
  static const ListShape shape{ARCHIVED_TASKS_WHERE, "i.archived_at", "i.archived_at DESC, i.id DESC"};
  return shape;
}

const ListShape& sealed_shape() {
  static const ListShape shape{"i.sealed_at IS NOT NULL", "COALESCE(i.done_at, i.sealed_at)",
                               "COALESCE(i.done_at, i.sealed_at) DESC, i.id DESC"};
  return shape;
}

// The cards of `shape` (narrowed to `ids` when given), each with its topics
// in topic order.
Result<std::vector<TaskRow>> task_rows(db::Connection& conn, const ListShape& shape,
                                       const std::vector<std::string>* ids = nullptr) {
  std::string where = shape.where;
  std::span<const std::string> params;
  if (ids) {
    where += among_ids(ids->size());
    params = *ids;
  }
  QV_ASSIGN(TagRefMap tags, tag_refs_where(conn, where, params));

  std::string sql =
      "SELECT i.id, i.content, i.stage, i.due_on, i.priority, i.sealed_at, i.done_at, "
      "i.born_device, i.created_at, ";
  sql += shape.key;
  sql += " FROM items i WHERE ";
  sql += where;
  sql += " ORDER BY ";
  sql += shape.order;
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  QV_TRY(bind_texts(stmt, params));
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
    QV_ASSIGN(row.order_key, stmt.optional_text_at(9));
    row.topics = take_tags(tags, row.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<TaskRow>> rows_among(db::Connection& conn, const ListShape& shape,
                                        const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return std::vector<TaskRow>{};
  return task_rows(conn, shape, &item_ids);
}

}  // namespace

Result<std::vector<TaskRow>> list_tasks(db::Connection& conn) { return task_rows(conn, live_shape()); }

Result<std::vector<TaskRow>> archived_tasks(db::Connection& conn) { return task_rows(conn, archived_shape()); }

Result<std::vector<TaskRow>> sealed_tasks(db::Connection& conn) { return task_rows(conn, sealed_shape()); }

Result<std::vector<TaskRow>> live_tasks_among(db::Connection& conn, const std::vector<std::string>& item_ids) {
  return rows_among(conn, live_shape(), item_ids);
}

Result<std::vector<TaskRow>> archived_tasks_among(db::Connection& conn,
                                                  const std::vector<std::string>& item_ids) {
  return rows_among(conn, archived_shape(), item_ids);
}

Result<std::vector<TaskRow>> sealed_tasks_among(db::Connection& conn, const std::vector<std::string>& item_ids) {
  return rows_among(conn, sealed_shape(), item_ids);
}

// The database compares texts byte by byte and puts NULL before every text
// in ascending order, as std::optional<std::string> compares.
bool before_in_live_tasks(const TaskRow& a, const TaskRow& b) {
  if (a.order_key != b.order_key) return a.order_key < b.order_key;
  return a.id < b.id;
}

bool before_in_task_books(const TaskRow& a, const TaskRow& b) { return before_in_live_tasks(b, a); }

}  // namespace quorvel::repo
