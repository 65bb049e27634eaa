// Moving a card to the end of another column.
#include <fmt/format.h>

#include "board/gate/gate.h"
#include "board/seed_columns.h"
#include "oplog/writers.h"
#include "repo/tasks.h"
#include "task/move_internal.h"
#include "task/moves.h"

namespace quorvel::task {

Status transition(db::Connection& conn, clock::Clock& clock, std::string_view id,
                  std::string_view to, const board::gate::RuntimeFacts& facts) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto current, repo::active_task_stage(conn, id));
  if (!current) return fail(fmt::format("任务不存在或已归档: {}", id));
  const std::string illegal = fmt::format("非法的状态流转:{} → {}", *current, to);
  // A move to the card's own column is refused, whereas a drop in place succeeds without a write.
  if (*current == to) return fail(illegal);
  QV_ASSIGN(auto kind, board::column_kind(conn, to));
  // An unknown column, one of another kind and a deleted one all give the same sentence.
  if (!kind || kind->kind != "task" || kind->deleted) return fail(illegal);
  if (!board::is_seed_column(to)) QV_TRY(board::gate::ensure_can_emit(conn, facts));

  // The stage read above goes along as the expected one, and any count but one ends the move
  // before an op is written.
  QV_ASSIGN(int64_t changed, repo::set_task_stage(conn, id, *current, to));
  if (changed != 1) {
    return fail(fmt::format("流转失败:任务状态已变化(期望 {}),已忽略本次操作", *current));
  }
  QV_TRY(oplog::item_set(conn, clock, id, move_fields(*current, to)));
  return tx.commit();
}

}  // namespace quorvel::task
