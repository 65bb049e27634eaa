// A drop at a place in a column that the page shows filtered: the page knows
// only the visible cards, so the card is placed next to its visible
// neighbour in the real column, and the hidden cards keep their places.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/bug.h"
#include "oplog/writers.h"
#include "repo/tasks.h"
#include "task/move_internal.h"
#include "task/moves.h"

namespace quorvel::task {
namespace {

size_t index_in(const std::vector<std::string>& ids, std::string_view id, const char* guard) {
  auto at = std::find(ids.begin(), ids.end(), id);
  if (at == ids.end()) raise_bug(fmt::format("{}(必是 bug)", guard));
  return static_cast<size_t>(at - ids.begin());
}

std::set<std::string_view> id_set(const std::vector<std::string>& ids) {
  return std::set<std::string_view>(ids.begin(), ids.end());
}

// C restricted to the ids of `keep`, in C's order.
std::vector<std::string> restricted(const std::vector<std::string>& column,
                                    const std::vector<std::string>& keep) {
  const std::set<std::string_view> wanted = id_set(keep);
  std::vector<std::string> out;
  for (const std::string& id : column) {
    if (wanted.contains(id)) out.push_back(id);
  }
  return out;
}

// Where the card goes in `rest` (the real column without it): right after
// its visible predecessor, else right before its visible successor, else
// after every card, hidden ones included.
size_t landing_index(const std::vector<std::string>& rest, const std::vector<std::string>& after,
                     std::string_view id) {
  const size_t p = index_in(after, id, "guards ensured id is visible");
  if (p > 0) return index_in(rest, after[p - 1], "guards ensured visible ⊆ column") + 1;
  if (after.size() > 1) return index_in(rest, after[1], "guards ensured visible ⊆ column");
  return rest.size();
}

}  // namespace

Status reorder_visible(db::Connection& conn, clock::Clock& clock, std::string_view id,
                       std::string_view from, std::string_view to,
                       const std::vector<std::string>& base,
                       const std::vector<std::string>& after,
                       const board::gate::RuntimeFacts& facts) {
  if (has_duplicates(after)) return fail("可见排序列表含重复任务,已忽略");
  if (has_duplicates(base)) return fail("可见基准列表含重复任务,已忽略");
  if (!contains(after, id)) return fail("可见排序列表必须包含被移动的任务");

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(ensure_live_task_column(conn, to, facts));
  QV_ASSIGN(auto current, repo::active_task_stage(conn, id));
  if (!current) return fail(fmt::format("任务不存在或已归档:{}", id));
  if (*current != from) {
    return fail(fmt::format("看板已变化(任务当前在「{}」而非「{}」),已忽略本次排序,请重试",
                            *current, from));
  }

  // The real column, hidden cards included, as it is before this drop.
  QV_ASSIGN(std::vector<std::string> column, repo::column_task_ids(conn, to));
  const std::set<std::string_view> in_column = id_set(column);
  for (const std::string& visible : base) {
    if (!in_column.contains(visible)) {
      return fail("看板已变化(基准任务已不在该列),已忽略本次排序,请重试");
    }
  }
  if (restricted(column, base) != base) {
    return fail("看板已变化(可见任务顺序不一致),已忽略本次排序,请重试");
  }

  if (from != to) {
    if (contains(base, id)) return fail("被移动的任务不应出现在目标列的基准集合中,已忽略");
    if (in_column.contains(id)) return fail("被移动的任务已在目标列,已忽略");
    if (without(after, id) != base) {
      return fail("跨列拖动不应改变目标列其它可见任务的顺序,已忽略");
    }
    QV_ASSIGN(int64_t moved, repo::set_task_stage(conn, id, from, to));
    if (moved != 1) return fail("流转失败:任务状态已变化,已忽略本次操作");
  } else {
    if (id_set(after) != id_set(base)) return fail("可见排序列表与基准可见任务集合不一致,已忽略");
    if (without(after, id) != without(base, id)) {
      return fail("一次拖动只移动一张卡:其余可见任务的顺序不应改变,已忽略");
    }
    // Dropped where it already was: nothing to write.
    if (after == base) return {};
  }

  const std::vector<std::string> rest = without(column, id);
  const size_t i = landing_index(rest, after, id);
  std::optional<std::string_view> before_id;
  std::optional<std::string_view> after_id;
  if (i > 0) before_id = rest[i - 1];
  if (i < rest.size()) after_id = rest[i];
  QV_ASSIGN(std::string key, key_between_cards(conn, before_id, after_id));

  QV_ASSIGN(int64_t placed, repo::set_task_position(conn, id, to, key));
  if (placed != 1) return fail(fmt::format("排序写入失败(任务 {},影响 {} 行)", id, placed));
  QV_TRY(oplog::item_set(conn, clock, id, move_fields(from, to)));
  return tx.commit();
}

}  // namespace quorvel::task
