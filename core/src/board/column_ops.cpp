// The four column operations: create, rename, reorder and delete.
#include <fmt/format.h>

#include "board/columns.h"
#include "board/gate/gate.h"
#include "clock/ulid.h"
#include "frindex/frindex.h"
#include "notes/topic_title.h"
#include "oplog/writers.h"
#include "repo/time_text.h"

namespace quorvel::board {
namespace {

// Trimmed, not empty, within the content limit: the rule of every typed title.
Result<std::string> checked_title(std::string_view title) {
  return notes::checked_topic_title(title, "列名不能为空");
}

// A statement's failure inside a sentence of the operation; the database's
// code stays with it so that callers can still tell a constraint apart.
Error wrapped(const Error& error, std::string message) {
  return Error{std::move(message), error.sqlite_code};
}

// An absent id yields an empty optional, which key_between takes as an open end; an id without a
// row is a failure instead, so a stale neighbour never turns silently into "move to the end".
// `which` is the wording for the side that is missing. Nothing filters on tombstoned_at, so a
// deleted neighbour still supplies its key.
Result<std::optional<std::string>> neighbour_position(db::Connection& conn,
                                                      std::optional<std::string_view> id,
                                                      std::string_view which) {
  if (!id) return std::optional<std::string>{};
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT position FROM board_column WHERE id = ?1"));
  QV_TRY(stmt.bind(1, *id));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return fail(fmt::format("{}的列已不存在,已忽略本次排序,请重试", which));
  QV_ASSIGN(std::string position, stmt.text_at(0));
  return std::optional<std::string>{std::move(position)};
}

// The view points into the caller's string, so the optional has to outlive every use of the
// result. The callers below keep theirs in named locals across the key_between call.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Result<std::string> create_column(db::Connection& conn, clock::Clock& clock,
                                  std::string_view title, const gate::RuntimeFacts& facts) {
  // Checked before the transaction begins, so a bad title is refused without touching the
  // database.
  QV_ASSIGN(std::string trimmed, checked_title(title));
  const std::string id = clock::new_ulid();
  const std::string created_at = repo::now_iso_millis();

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Has to come after BEGIN because it may write the latch: every early return further down must
  // undo that write along with the rest.
  QV_TRY(gate::ensure_can_emit(conn, facts));
  // After every key there is, deleted columns and idea seeds included, so a
  // new column never shares a key with an old one on this device.
  QV_ASSIGN(auto last, conn.query_text("SELECT position FROM board_column "
                                       "ORDER BY position DESC LIMIT 1"));
  // The upper bound is open, so the key sorts after `last`. In an empty table `last` is empty too
  // and both bounds are open.
  QV_ASSIGN(std::string position, frindex::key_between(view_of(last), std::nullopt));
  auto inserted = conn.execute(
      "INSERT INTO board_column (id, title, kind, system, position, created_at) "
      "VALUES (?1, ?2, 'task', 0, ?3, ?4)",
      id, trimmed, position, created_at);
  if (!inserted) {
    return wrapped(inserted.error(), fmt::format("建列失败({}):{}", id, inserted.error().message));
  }
  // The row and its op are committed together. If the append fails, the return happens before the
  // commit and the inserted row goes with it.
  QV_TRY(oplog::board_column_create(conn, clock, id));
  QV_TRY(tx.commit());
  return id;
}

Status rename_column(db::Connection& conn, clock::Clock& clock, std::string_view id,
                     std::string_view title, const gate::RuntimeFacts& facts) {
  QV_ASSIGN(std::string trimmed, checked_title(title));

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(gate::ensure_can_emit(conn, facts));
  // Read in the same transaction as the update, so the state that was checked is the state that
  // gets changed.
  QV_TRY(ensure_editable(conn, id, "改名"));
  auto changed = conn.execute("UPDATE board_column SET title = ?2 WHERE id = ?1", id, trimmed);
  if (!changed) {
    return wrapped(changed.error(), fmt::format("改列名失败({}):{}", id, changed.error().message));
  }
  // Stops before the op is appended, so the log never gains a change that did not hit exactly one
  // row.
  if (*changed != 1) return fail(fmt::format("改列名失败:影响行数 {}", *changed));
  // Names only the field that changed, so a rename logs nothing about the position.
  QV_TRY(oplog::board_column_set(conn, clock, id, {"title"}));
  return tx.commit();
}

Status reorder_column(db::Connection& conn, clock::Clock& clock, std::string_view id,
                      std::optional<std::string_view> previous_id,
                      std::optional<std::string_view> next_id, const gate::RuntimeFacts& facts) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(gate::ensure_can_emit(conn, facts));
  QV_TRY(ensure_editable(conn, id, "排序"));
  QV_ASSIGN(auto previous, neighbour_position(conn, previous_id, "前一个"));
  QV_ASSIGN(auto next, neighbour_position(conn, next_id, "后一个"));
  // Only the moved column gets a new key; the neighbours' rows stay as they are. To move C between
  // A and B, the keys of A and B are read and one key between them is written to C. With both
  // neighbours absent, both bounds are open. An error here ends the call before anything is
  // written to the column.
  QV_ASSIGN(std::string position, frindex::key_between(view_of(previous), view_of(next)));
  auto changed =
      conn.execute("UPDATE board_column SET position = ?2 WHERE id = ?1", id, position);
  if (!changed) {
    return wrapped(changed.error(),
                   fmt::format("列排序写入失败({}):{}", id, changed.error().message));
  }
  if (*changed != 1) return fail(fmt::format("列排序写入失败:影响行数 {}", *changed));
  QV_TRY(oplog::board_column_set(conn, clock, id, {"position"}));
  return tx.commit();
}

Status delete_column(db::Connection& conn, clock::Clock& clock, std::string_view id,
                     const gate::RuntimeFacts& facts) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(gate::ensure_can_emit(conn, facts));

  bool system = false;
  bool tombstoned = false;
  {
    // The inner block ends the statement's life before the queries and writes that follow; only
    // the two flags are carried out of it.
    QV_ASSIGN(db::Statement stmt,
              conn.prepare("SELECT system, tombstoned_at FROM board_column WHERE id = ?1"));
    QV_TRY(stmt.bind(1, id));
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return fail(fmt::format("列不存在:{}", id));
    system = stmt.column_int64(0) == 1;
    tombstoned = !stmt.column_is_null(1);
  }
  // Asked before the tombstone and the item count, so a protected column gets its lasting reason
  // even while it still holds items.
  if (auto reason = undeletable_reason(id, system)) return fail(std::move(*reason));
  if (tombstoned) return fail(fmt::format("这一列已经删除了:{}", id));
  QV_ASSIGN(int64_t live, live_item_count(conn, id));
  if (live >= 1) return fail(fmt::format("该列还有 {} 个未归档条目,请先移走再删除", live));

  // The schema's guard accepts the new tombstone only when the op is in the
  // log and a registry row names it; the row is consumed by the update.
  QV_ASSIGN(oplog::Appended op, oplog::board_column_tombstone(conn, clock, id));
  // from_hlc is NULL because the check above has established that the column has no tombstone yet.
  // to_hlc and the update below must carry the same op.hlc.
  auto registered = conn.execute(
      "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
      "VALUES (?1, ?2, NULL, ?3, 'apply_min')",
      id, op.op_id, op.hlc);
  if (!registered) {
    return wrapped(registered.error(),
                   fmt::format("登记列墓碑授权失败({}):{}", id, registered.error().message));
  }
  auto changed =
      conn.execute("UPDATE board_column SET tombstoned_at = ?2 WHERE id = ?1", id, op.hlc);
  if (!changed) {
    return wrapped(changed.error(), fmt::format("删列失败({}):{}", id, changed.error().message));
  }
  // Returning here also drops the op and the registry row, since none of the three has been
  // committed.
  if (*changed != 1) return fail(fmt::format("删列失败:影响行数 {}", *changed));
  return tx.commit();
}

}  // namespace quorvel::board
