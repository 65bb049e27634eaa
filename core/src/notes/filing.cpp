#include "notes/filing.h"

#include <fmt/format.h>

#include "notes/topic_title.h"
#include "notes/topics.h"
#include "oplog/writers.h"
#include "repo/ideas.h"
#include "repo/topics.h"

namespace quorvel::notes {
namespace {

// The ops of a move between idea columns: the stage, and each task field
// the write cleared because the idea held it (see repo::stray_task_fields).
std::vector<std::string> idea_move_fields(std::vector<std::string> stray) {
  stray.insert(stray.begin(), "stage");
  return stray;
}

// The topic named by title: the one that bears it, else a new one placed
// after the last topic.
Result<std::string> topic_for_title(db::Connection& conn, clock::Clock& clock,
                                    const std::string& title) {
  QV_ASSIGN(auto existing, repo::topic_id_by_title(conn, title));
  if (existing) return std::move(*existing);
  QV_ASSIGN(std::string id, repo::insert_topic(conn, title));
  QV_TRY(oplog::topic_create(conn, clock, id));
  QV_TRY(assign_new_topic_position(conn, clock, id));
  return id;
}

}  // namespace

Result<std::string> file_to_topic(db::Connection& conn, clock::Clock& clock,
                                  std::string_view item_id,
                                  std::optional<std::string_view> topic_id,
                                  std::optional<std::string_view> new_title) {
  if (topic_id.has_value() == new_title.has_value()) {
    return fail("必须且只能指定一个主题(已有 id 或新标题)");
  }
  std::string title;
  if (new_title) {
    QV_ASSIGN(title, checked_topic_title(*new_title, "新主题标题不能为空"));
  }

  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto state, repo::item_state(conn, item_id));
  if (!state) return fail("灵感不存在");
  if (state->archived) return fail("回收站中的条目不能归类");
  if (state->stage != "inbox" && state->stage != "filed") return fail("只有灵感可以归类到标签");

  if (state->stage == "inbox") {
    QV_ASSIGN(auto stray, repo::stray_task_fields(conn, item_id));
    QV_ASSIGN(int64_t changed, repo::file_inbox_item(conn, item_id));
    if (changed != 1) {
      return fail(fmt::format("移动灵感到已整理失败(影响 {} 行),已回滚", changed));
    }
    QV_TRY(oplog::item_set(conn, clock, item_id, idea_move_fields(std::move(stray))));
  }

  std::string target;
  if (new_title) {
    QV_ASSIGN(target, topic_for_title(conn, clock, title));
  } else {
    QV_ASSIGN(bool exists, repo::topic_exists(conn, *topic_id));
    if (!exists) return fail(fmt::format("主题 {} 不存在,已回滚", *topic_id));
    target = std::string(*topic_id);
  }

  // The idea may carry the topic already: sync can leave an inbox idea
  // with a link that a device added while another removed its last one.
  // Filing it then only moves it; the link and its op stay as they are.
  QV_ASSIGN(bool linked, repo::item_has_tag(conn, item_id, target));
  if (!linked) {
    QV_TRY(repo::link_item_topic(conn, item_id, target));
    QV_TRY(oplog::link_add(conn, clock, item_id, target));
  }
  QV_TRY(tx.commit());
  return target;
}

Status remove_topic(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                    std::string_view topic_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto state, repo::item_state(conn, item_id));
  if (!state) return fail("灵感不存在");
  if (state->archived) return fail("回收站中的条目不能改标签");
  if (state->stage != "inbox" && state->stage != "filed") {
    return fail("只有灵感可以在这里去标签(任务请在看板去标签)");
  }

  QV_ASSIGN(int64_t removed, repo::unlink_item_topic(conn, item_id, topic_id));
  if (removed == 0) return tx.commit();
  QV_TRY(oplog::link_remove(conn, clock, item_id, topic_id));

  if (state->stage == "filed") {
    QV_ASSIGN(bool has_topic, repo::item_has_topic(conn, item_id));
    if (!has_topic) {
      QV_ASSIGN(auto stray, repo::stray_task_fields(conn, item_id));
      QV_ASSIGN(int64_t changed, repo::unfile_item(conn, item_id));
      if (changed != 1) return fail(fmt::format("回退未归类失败(影响 {} 行),已回滚", changed));
      QV_TRY(oplog::item_set(conn, clock, item_id, idea_move_fields(std::move(stray))));
    }
  }
  return tx.commit();
}

}  // namespace quorvel::notes
