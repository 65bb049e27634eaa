// The checks and the key computation that the drops share.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/bug.h"
#include "board/gate/gate.h"
#include "board/seed_columns.h"
#include "frindex/frindex.h"
#include "repo/tasks.h"
#include "task/move_internal.h"
#include "task/moves.h"

namespace quorvel::task {

// Accepts a drop target only if it is an existing, undeleted task column. The deleted test comes
// before the seed shortcut, so a deleted seed column is refused as well. Columns that are not
// seeds must also pass the board gate.
Status ensure_live_task_column(db::Connection& conn, std::string_view column,
                               const board::gate::RuntimeFacts& facts) {
  QV_ASSIGN(auto kind, board::column_kind(conn, column));
  if (!kind || kind->kind != "task" || kind->deleted) {
    return fail(fmt::format("非法的目标列:{}", column));
  }
  if (board::is_seed_column(column)) return {};
  return board::gate::ensure_can_emit(conn, facts);
}

// Tells two absences apart: a card that is no longer live is a failure, while a live card without
// a key succeeds with an empty optional.
Result<std::optional<std::string>> neighbour_key(db::Connection& conn, std::string_view id) {
  QV_ASSIGN(auto live, repo::live_task_key(conn, id));
  if (!live) {
    return fail(fmt::format("看板已变化(任务 {} 已不在列内),已忽略本次排序,请重试", id));
  }
  return std::move(live->key);
}

// Computes a key between two neighbours, read afresh from the database rather than taken from the
// caller. A missing neighbour leaves that side unbounded; with neither, both bounds are empty.
Result<std::string> key_between_cards(db::Connection& conn,
                                      std::optional<std::string_view> before_id,
                                      std::optional<std::string_view> after_id) {
  // The before-neighbour is read first, so its refusal wins.
  std::optional<std::string> before;
  std::optional<std::string> after;
  if (before_id) {
    // A card without a key heads the column, so a card after it needs no
    // lower bound.
    QV_ASSIGN(before, neighbour_key(conn, *before_id));
  }
  if (after_id) {
    QV_ASSIGN(after, neighbour_key(conn, *after_id));
    // Nothing sorts before a card without a key until it has one.
    if (!after) {
      return fail(fmt::format(
          "看板已变化(任务 {} 还没有排序键,排在列首),已忽略本次排序:请先拖动这张卡本身,再重试",
          *after_id));
    }
  }
  // These views borrow from `before` and `after`, which must stay alive and unchanged until
  // key_between returns.
  std::optional<std::string_view> low;
  std::optional<std::string_view> high;
  if (before) low = *before;
  if (after) high = *after;
  return frindex::key_between(low, high);
}

// Takes the neighbours from the list as it stands after the drop, with `id` already in its new
// place. For {a, b, c}, b gets a key between a and c, a is bounded only by b, and c only by a. A
// list without `id` is a caller's bug, not a refusal.
Result<std::string> dropped_key(db::Connection& conn, std::string_view id,
                                const std::vector<std::string>& ordered) {
  auto at = std::find(ordered.begin(), ordered.end(), id);
  if (at == ordered.end()) raise_bug("调用方已保证 id 在列表内(必是 bug)");
  std::optional<std::string_view> before_id;
  std::optional<std::string_view> after_id;
  if (at != ordered.begin()) before_id = *(at - 1);
  if (at + 1 != ordered.end()) after_id = *(at + 1);
  return key_between_cards(conn, before_id, after_id);
}

// Sorts views, not the ids themselves, so the caller's order is untouched and equal ids become
// adjacent.
bool has_duplicates(const std::vector<std::string>& ids) {
  std::vector<std::string_view> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Drops every occurrence of `id` and keeps the order of the rest.
std::vector<std::string> without(const std::vector<std::string>& ids, std::string_view id) {
  std::vector<std::string> rest;
  rest.reserve(ids.size());
  for (const std::string& each : ids) {
    if (each != id) rest.push_back(each);
  }
  return rest;
}

std::vector<std::string> move_fields(std::string_view from, std::string_view to) {
  if (from == to) return {"position"};
  if (to == "done") return {"stage", "position", "done_at"};
  return {"stage", "position"};
}

}  // namespace quorvel::task
