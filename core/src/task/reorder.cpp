// A drop at a place in a column whose cards the page shows all.
#include <fmt/format.h>

#include "oplog/writers.h"
#include "repo/tasks.h"
#include "task/move_internal.h"
#include "task/moves.h"

namespace quorvel::task {

// The cheap list checks on `ordered` wait until `base` has matched the real column, so a stale
// page is told that the board changed before its list is judged.
Status reorder(db::Connection& conn, clock::Clock& clock, std::string_view id,
               std::string_view from, std::string_view to, const std::vector<std::string>& base,
               const std::vector<std::string>& ordered, const board::gate::RuntimeFacts& facts) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(ensure_live_task_column(conn, to, facts));
  QV_ASSIGN(auto current, repo::active_task_stage(conn, id));
  if (!current) return fail(fmt::format("任务不存在或已归档:{}", id));
  if (*current != from) {
    return fail(fmt::format("看板已变化(任务当前在「{}」而非「{}」),已忽略本次排序,请重试",
                            *current, from));
  }
  QV_ASSIGN(std::vector<std::string> column, repo::column_task_ids(conn, to));
  // Order counts as well as membership: a column that is now [b, a] refuses a page that saw [a,
  // b].
  if (column != base) return fail("看板已变化(目标列顺序不一致),已忽略本次排序,请重试");
  if (has_duplicates(ordered)) return fail("排序列表含重复任务,已忽略");
  if (!contains(ordered, id)) return fail("排序列表必须包含被移动的任务");

  const bool same_column = from == to;
  // With base [a, b, c] and ordered [b, a, c], dragging a passes, as [b, c] is left on both sides;
  // dragging c is refused, as [b, a] differs from [a, b].
  if (without(ordered, id) != without(base, id)) {
    return fail(same_column ? "一次拖动只移动一张卡:其余任务的顺序不应改变,已忽略"
                            : "跨列拖动不应改变目标列其它任务的顺序,已忽略");
  }
  // Dropped where it already was: nothing to write.
  if (same_column && ordered == base) return {};

  // The stage is written first, so the card is already in `to` when its key there is written.
  if (!same_column) {
    QV_ASSIGN(int64_t moved, repo::set_task_stage(conn, id, from, to));
    if (moved != 1) return fail("流转失败:任务状态已变化,已忽略本次操作");
  }
  QV_ASSIGN(std::string key, dropped_key(conn, id, ordered));
  QV_ASSIGN(int64_t placed, repo::set_task_position(conn, id, to, key));
  if (placed != 1) return fail(fmt::format("排序写入失败(任务 {},影响 {} 行)", id, placed));
  QV_TRY(oplog::item_set(conn, clock, id, move_fields(from, to)));
  return tx.commit();
}

}  // namespace quorvel::task
