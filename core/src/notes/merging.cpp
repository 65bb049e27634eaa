/*
 * Folds source topics into a surviving one inside a single transaction. The argument check runs
 * first, then each source in turn has its links moved and its row deleted, and last the target is
 * either touched or renamed. A set of the target's item ids is loaded once and passed through
 * every source, so an item gets at most one link_add however many sources share it.
 */
#include "notes/merging.h"

#include <fmt/format.h>

#include <unordered_set>

#include "notes/topic_title.h"
#include "oplog/writers.h"
#include "repo/topics.h"

namespace quorvel::notes {
namespace {

// The first of the argument refusals, in list order.
Status check_sources(const std::vector<std::string>& source_ids, std::string_view target_id) {
  if (source_ids.empty()) return fail("没有要合并的源主题");
  // Holds views into source_ids, which outlives the set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  for (const std::string& source : source_ids) {
    if (source == target_id) return fail("存续主题不能同时是被合并的源主题");
    if (!seen.insert(source).second) return fail("源主题列表有重复");
  }
  return {};
}

// Moves one source's links to the target and deletes the source, with a
// link_remove for each of its items and a link_add for each item the target
// did not have yet; `linked` is the target's item set, kept up to date.
Status merge_one(db::Connection& conn, clock::Clock& clock, const std::string& source,
                 std::string_view target, std::unordered_set<std::string>& linked) {
  QV_ASSIGN(bool exists, repo::topic_exists(conn, source));
  if (!exists) return fail(fmt::format("源主题 {} 不存在,已回滚", source));
  // Must be read before the links are moved and the topic deleted, because the ops below need the
  // source's original items.
  QV_ASSIGN(auto item_ids, repo::topic_item_ids(conn, source));
  QV_TRY(repo::repoint_item_topic(conn, source, target));
  QV_ASSIGN(int64_t deleted, repo::delete_topic(conn, source));
  if (deleted != 1) return fail(fmt::format("删除源主题失败(影响 {} 行),已回滚", deleted));
  for (const std::string& item_id : item_ids) {
    QV_TRY(oplog::link_remove(conn, clock, item_id, source));
    // insert reports whether the id was new. With target items {1} and sources {1, 2} and {2, 3},
    // the first source adds 2 and the second adds 3, while all four old links get a link_remove.
    if (linked.insert(item_id).second) QV_TRY(oplog::link_add(conn, clock, item_id, target));
  }
  return oplog::topic_tombstone(conn, clock, source);
}

}  // namespace

Result<std::string> merge_topics(db::Connection& conn, clock::Clock& clock,
                                 const std::vector<std::string>& source_ids,
                                 std::string_view target_id,
                                 std::optional<std::string_view> new_title) {
  QV_TRY(check_sources(source_ids, target_id));
  std::string title;
  if (new_title) {
    QV_ASSIGN(title, checked_topic_title(*new_title, "主题标题不能为空"));
  }

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(bool target_exists, repo::topic_exists(conn, target_id));
  if (!target_exists) return fail(fmt::format("存续主题 {} 不存在,已回滚", target_id));
  QV_ASSIGN(auto target_items, repo::topic_item_ids(conn, target_id));
  std::unordered_set<std::string> linked(target_items.begin(), target_items.end());

  for (const std::string& source : source_ids) {
    QV_TRY(merge_one(conn, clock, source, target_id, linked));
  }

  if (!new_title) {
    // Without a new title the merge still marks the target as updated, so updated_at alone is
    // named in the op.
    QV_ASSIGN(int64_t changed, repo::touch_topic(conn, target_id));
    if (changed != 1) return fail(fmt::format("更新存续主题失败(影响 {} 行),已回滚", changed));
    QV_TRY(oplog::topic_set(conn, clock, target_id, {"updated_at"}));
  } else {
    QV_ASSIGN(auto holder, repo::other_topic_id_by_title(conn, title, target_id));
    if (holder) return fail(fmt::format("标签「{}」已存在,已回滚", title));
    QV_ASSIGN(int64_t changed, repo::rename_topic(conn, target_id, title));
    if (changed != 1) return fail(fmt::format("更新存续主题失败(影响 {} 行),已回滚", changed));
    QV_TRY(oplog::topic_set(conn, clock, target_id, {"title", "updated_at"}));
  }
  QV_TRY(tx.commit());
  return std::string(target_id);
}

}  // namespace quorvel::notes
