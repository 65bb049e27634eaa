#include "notes/promotion.h"

#include <fmt/format.h>

#include "notes/topic_title.h"
#include "oplog/writers.h"
#include "repo/ideas.h"
#include "repo/tasks.h"
#include "repo/topics.h"

namespace quorvel::notes {

Result<std::string> promote_to_task(db::Connection& conn, clock::Clock& clock,
                                    std::string_view idea_id, std::string_view title) {
  // Trimmed, not empty, within the content limit: the rule of every typed title.
  QV_ASSIGN(std::string trimmed, checked_topic_title(title, "待办标题不能为空"));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  QV_ASSIGN(auto state, repo::item_state(conn, idea_id));
  if (!state) return fail("灵感不存在");
  if (state->archived) return fail("回收站中的条目不能转为待办");
  if (state->stage != "inbox" && state->stage != "filed") {
    return fail("只有灵感(未归类/已归类)可以转为待办");
  }
  QV_ASSIGN(auto current, repo::current_content(conn, idea_id));
  if (!current) return fail("灵感不存在");
  // The stored text is compared with the trimmed title: "buy milk" against a typed " buy milk "
  // matches, so neither a row write nor a content op follows.
  if (*current != trimmed) {
    QV_ASSIGN(int64_t changed, repo::update_item_content(conn, idea_id, trimmed));
    if (changed != 1) return fail(fmt::format("更新待办标题失败(影响 {} 行),已回滚", changed));
    QV_TRY(oplog::item_set(conn, clock, idea_id, {"content"}));
  }

  QV_ASSIGN(int64_t promoted, repo::promote_to_todo(conn, idea_id));
  if (promoted != 1) return fail(fmt::format("转为待办失败(影响 {} 行),已回滚", promoted));
  QV_TRY(oplog::item_set(conn, clock, idea_id, {"stage", "position"}));
  QV_TRY(tx.commit());
  return std::string(idea_id);
}

Status revert_task_to_inbox(db::Connection& conn, clock::Clock& clock, std::string_view task_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Sealed tasks and tasks in the recycle bin are not live, so they get this
  // refusal too.
  QV_ASSIGN(auto stage, repo::active_task_stage(conn, task_id));
  if (!stage) return fail("任务不存在或在回收站,无法撤回");
  if (*stage != "todo") return fail("只有「待办」中的任务可以撤回为灵感");

  QV_ASSIGN(bool has_topic, repo::item_has_topic(conn, task_id));
  QV_ASSIGN(int64_t changed, repo::revert_to_idea(conn, task_id, has_topic ? "filed" : "inbox"));
  if (changed != 1) return fail(fmt::format("撤回失败(影响 {} 行),已回滚", changed));
  // All four fields are named because the one revert statement changes the stage and key and drops
  // the due day and priority; omitting one would leave that change unrecorded.
  QV_TRY(oplog::item_set(conn, clock, task_id, {"stage", "position", "due_on", "priority"}));
  return tx.commit();
}

}  // namespace quorvel::notes
