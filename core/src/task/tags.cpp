// Adding topics to a task and taking them off. Unlike an idea, a task keeps
// its column whatever topics it has.
#include "notes/topic_title.h"
#include "notes/topics.h"
#include "oplog/writers.h"
#include "repo/tasks.h"
#include "repo/topics.h"
#include "task/tasks.h"

namespace quorvel::task {
namespace {

constexpr char kAddRefused[] = "打标签失败:任务不存在或已归档";

// Links the topic unless the task carries it already; the op follows the link.
Status link_once(db::Connection& conn, clock::Clock& clock, std::string_view id,
                 std::string_view topic_id) {
  QV_ASSIGN(bool linked, repo::item_has_tag(conn, id, topic_id));
  if (linked) return {};
  // An unknown topic fails the link's foreign key.
  QV_TRY(repo::link_item_topic(conn, id, topic_id));
  return oplog::link_add(conn, clock, id, topic_id);
}

}  // namespace

Status add_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                 std::string_view topic_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto stage, repo::active_task_stage(conn, id));
  if (!stage) return fail(kAddRefused);
  QV_TRY(link_once(conn, clock, id, topic_id));
  return tx.commit();
}

Result<std::string> add_topic_by_title(db::Connection& conn, clock::Clock& clock,
                                       std::string_view id, std::string_view title) {
  QV_ASSIGN(std::string trimmed, notes::checked_topic_title(title, "标签名不能为空"));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Checked first, so that no topic is created for a task that is not live.
  QV_ASSIGN(auto stage, repo::active_task_stage(conn, id));
  if (!stage) return fail(kAddRefused);

  QV_ASSIGN(auto existing, repo::topic_id_by_title(conn, trimmed));
  std::string topic_id;
  if (existing) {
    topic_id = std::move(*existing);
  } else {
    QV_ASSIGN(topic_id, repo::insert_topic(conn, trimmed));
    QV_TRY(oplog::topic_create(conn, clock, topic_id));
    QV_TRY(notes::assign_new_topic_position(conn, clock, topic_id));
  }
  QV_TRY(link_once(conn, clock, id, topic_id));
  QV_TRY(tx.commit());
  return topic_id;
}

Status remove_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                    std::string_view topic_id) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto stage, repo::active_task_stage(conn, id));
  if (!stage) return fail("去标签失败:任务不存在或已归档");
  QV_ASSIGN(int64_t deleted, repo::unlink_item_topic(conn, id, topic_id));
  // The link's primary key allows one row at most; none means nothing to record.
  if (deleted == 1) QV_TRY(oplog::link_remove(conn, clock, id, topic_id));
  return tx.commit();
}

}  // namespace quorvel::task
