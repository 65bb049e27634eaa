/*
 * Reads and writes the items rows that hold ideas. Stage, archived_at and sealed_at together say
 * where an idea stands: the live lists want both times NULL, the bin wants archived_at set and
 * sealed_at NULL. The guarded writes carry the conditions they need in their own WHERE clause, so
 * the test and the change are one statement, and a row in another state shows as a count of 0
 * instead of an error.
 */
#include "repo/ideas.h"

#include <fmt/format.h>

#include "clock/ulid.h"
#include "repo/organized.h"
#include "repo/stages.h"
#include "repo/time_text.h"

namespace quorvel::repo {
namespace {

// Both conditions expect a query that aliases items as i. The UPDATE and DELETE statements below
// have no alias and spell their conditions out again, so a change to what counts as live or binned
// has to be made there too.
const std::string LIVE_IDEAS_WHERE = std::string("i.stage IN ") + IDEA_STAGES +
                                     " AND i.archived_at IS NULL AND i.sealed_at IS NULL";
const std::string IDEA_TRASH_WHERE = std::string("i.stage IN ") + IDEA_STAGES +
                                     " AND i.archived_at IS NOT NULL AND i.sealed_at IS NULL";

}  // namespace

Result<std::string> add_item(db::Connection& conn, std::string_view content) {
  std::string id = clock::new_ulid();
  // One time is taken and bound once as ?3, so a new idea starts with created_at equal to
  // updated_at.
  std::string now = now_iso();
  // born_device comes from sync_meta inside the statement; when the row is
  // missing the schema's guard refuses the NULL.
  QV_TRY(conn.execute(
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "VALUES (?1, ?2, 'inbox', ?3, ?3, 'inbox', "
      "(SELECT value FROM sync_meta WHERE key = 'device_id'))",
      id, content, now));
  return id;
}

Result<std::vector<ItemRow>> inbox_items(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT id, content, created_at FROM items "
                         "WHERE stage = 'inbox' AND archived_at IS NULL AND sealed_at IS NULL "
                         "ORDER BY created_at ASC"));
  std::vector<ItemRow> rows;
  for (;;) {
    // An error on any row gives up the whole read: the rows gathered so far are dropped, and the
    // caller gets no partial list.
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    ItemRow row;
    QV_ASSIGN(row.id, stmt.text_at(0));
    QV_ASSIGN(row.content, stmt.text_at(1));
    QV_ASSIGN(row.created_at, stmt.text_at(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Kept in step with before_in_live_ideas.
constexpr char LIVE_IDEAS_ORDER[] = "i.created_at DESC, i.id DESC";

Result<std::vector<OrganizedRow>> live_ideas(db::Connection& conn) {
  return organized_rows(conn, LIVE_IDEAS_WHERE, LIVE_IDEAS_ORDER);
}

Result<std::vector<OrganizedRow>> live_ideas_among(db::Connection& conn,
                                                   const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return std::vector<OrganizedRow>{};
  // The size shapes the id condition and the vector supplies its values, so both must come from
  // the same item_ids.
  return organized_rows(conn, LIVE_IDEAS_WHERE + among_ids(item_ids.size()), LIVE_IDEAS_ORDER, item_ids);
}

// Strict on both keys, so a row never comes before itself, as the standard sort and merge
// algorithms require. With equal created_at, id "01B" comes before "01A".
bool before_in_live_ideas(const OrganizedRow& a, const OrganizedRow& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

Result<std::vector<OrganizedRow>> filed_items(db::Connection& conn) {
  return organized_rows(conn, "i.stage = 'filed' AND i.archived_at IS NULL AND i.sealed_at IS NULL",
                        "i.created_at DESC");
}

Result<std::vector<OrganizedRow>> idea_trash(db::Connection& conn) {
  return organized_rows(conn, IDEA_TRASH_WHERE, "i.archived_at DESC");
}

Result<bool> any_in_idea_trash(db::Connection& conn, const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return false;
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT 1 FROM items i WHERE " + IDEA_TRASH_WHERE +
                                             among_ids(item_ids.size()) + " LIMIT 1"));
  // SQLite numbers parameters from 1 while the vector starts at 0: three ids fill parameters 1, 2
  // and 3.
  for (size_t at = 0; at < item_ids.size(); ++at) QV_TRY(stmt.bind(static_cast<int>(at + 1), item_ids[at]));
  // Having a row is the whole answer, so no column is read; LIMIT 1 lets SQLite stop at the first
  // match.
  return stmt.step();
}

Result<std::optional<std::string>> item_stage(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT stage FROM items WHERE id = ?1"));
  QV_TRY(stmt.bind_all(item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  // An unknown id is a success with an empty optional, which keeps it apart from a database error.
  if (!has_row) return std::optional<std::string>{};
  QV_ASSIGN(std::string stage, stmt.text_at(0));
  return std::optional<std::string>{std::move(stage)};
}

Result<std::optional<ItemState>> item_state(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT stage, archived_at IS NOT NULL FROM items WHERE id = ?1"));
  QV_TRY(stmt.bind_all(item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<ItemState>{};
  ItemState state;
  QV_ASSIGN(state.stage, stmt.text_at(0));
  state.archived = stmt.column_int64(1) != 0;
  return std::optional<ItemState>{std::move(state)};
}

// Archived and sealed are reported as separate flags because both can be true at once;
// sealed_in_bin relies on that.
Result<std::optional<ItemAxes>> item_axes(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT stage, archived_at IS NOT NULL, sealed_at IS NOT NULL "
                         "FROM items WHERE id = ?1"));
  QV_TRY(stmt.bind_all(item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<ItemAxes>{};
  ItemAxes axes;
  QV_ASSIGN(axes.stage, stmt.text_at(0));
  axes.archived = stmt.column_int64(1) != 0;
  axes.sealed = stmt.column_int64(2) != 0;
  return std::optional<ItemAxes>{std::move(axes)};
}

Result<std::optional<std::string>> current_content(db::Connection& conn,
                                                   std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT content FROM items WHERE id = ?1"));
  QV_TRY(stmt.bind_all(item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  QV_ASSIGN(std::string content, stmt.text_at(0));
  return std::optional<std::string>{std::move(content)};
}

Result<bool> sealed_in_bin(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(auto axes, item_axes(conn, item_id));
  // An unknown id gives false: the empty optional ends the test before it is dereferenced.
  return axes && axes->sealed && axes->archived;
}

// The stage is not tested, so for an item in a task column this lists its regular task fields; the
// caller must know the item is an idea. An unknown id and an idea without such fields both give an
// empty list.
Result<std::vector<std::string>> stray_task_fields(db::Connection& conn, std::string_view item_id) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT position IS NOT NULL, due_on IS NOT NULL, priority IS NOT NULL "
                         "FROM items WHERE id = ?1"));
  QV_TRY(stmt.bind_all(item_id));
  QV_ASSIGN(bool has_row, stmt.step());
  std::vector<std::string> fields;
  if (!has_row) return fields;
  // Must stay in the order of the selected columns, since c indexes both: flags 0, 1, 1 give
  // "due_on" and "priority".
  const char* names[] = {"position", "due_on", "priority"};
  for (int c = 0; c < 3; ++c) {
    if (stmt.column_int64(c) != 0) fields.emplace_back(names[c]);
  }
  return fields;
}

// Only the id is matched, so 0 means there is no such item. Writing the same text again still
// moves updated_at and returns 1.
Result<int64_t> update_item_content(db::Connection& conn, std::string_view item_id,
                                    std::string_view content) {
  return conn.execute("UPDATE items SET content = ?2, updated_at = ?3 WHERE id = ?1", item_id,
                      content, now_iso());
}

// The archived_at IS NULL guard makes a second call return 0 and keep the first archiving time, by
// which idea_trash sorts.
Result<int64_t> archive_idea(db::Connection& conn, std::string_view item_id) {
  static const std::string sql =
      std::string("UPDATE items SET archived_at = ?2, updated_at = ?2 WHERE id = ?1 AND stage IN ") +
      IDEA_STAGES + " AND archived_at IS NULL";
  return conn.execute(sql, item_id, now_iso());
}

// The stage is left untouched in the bin and here, which is how the idea comes back to where it
// was.
Result<int64_t> restore_idea(db::Connection& conn, std::string_view item_id) {
  static const std::string sql =
      std::string("UPDATE items SET archived_at = NULL, updated_at = ?2 WHERE id = ?1 AND stage IN ") +
      IDEA_STAGES + " AND archived_at IS NOT NULL AND sealed_at IS NULL";
  return conn.execute(sql, item_id, now_iso());
}

// The fields are cleared in the same UPDATE that moves the stage. A caller that needs their names
// must ask stray_task_fields beforehand, because afterwards all three are NULL.
Result<int64_t> file_inbox_item(db::Connection& conn, std::string_view item_id) {
  return conn.execute(
      "UPDATE items SET stage = 'filed', updated_at = ?2, position = NULL, due_on = NULL, "
      "priority = NULL WHERE id = ?1 AND stage = 'inbox' AND archived_at IS NULL",
      item_id, now_iso());
}

// Undoes the stage change of file_inbox_item but not its clearing: the old position, due_on and
// priority do not come back.
Result<int64_t> unfile_item(db::Connection& conn, std::string_view item_id) {
  return conn.execute(
      "UPDATE items SET stage = 'inbox', updated_at = ?2, position = NULL, due_on = NULL, "
      "priority = NULL WHERE id = ?1 AND stage = 'filed' AND archived_at IS NULL",
      item_id, now_iso());
}

Result<int64_t> purge_archived_idea(db::Connection& conn, std::string_view item_id) {
  static const std::string sql = std::string("DELETE FROM items WHERE id = ?1 AND stage IN ") +
                                 IDEA_STAGES +
                                 " AND archived_at IS NOT NULL AND sealed_at IS NULL";
  return conn.execute(sql, item_id);
}

// Narrower than the idea stages as a whole: a filed idea, or an inbox idea already in the bin, is
// not deleted and gives 0.
Result<int64_t> delete_inbox_idea(db::Connection& conn, std::string_view item_id) {
  return conn.execute("DELETE FROM items WHERE id = ?1 AND stage = 'inbox' AND archived_at IS NULL",
                      item_id);
}

Result<int64_t> purge_idea_trash(db::Connection& conn) {
  // Selects by the same conditions as IDEA_TRASH_WHERE, so emptying the bin leaves sealed items
  // standing.
  static const std::string sql = std::string("DELETE FROM items WHERE stage IN ") + IDEA_STAGES +
                                 " AND archived_at IS NOT NULL AND sealed_at IS NULL";
  return conn.execute(sql);
}

}  // namespace quorvel::repo
