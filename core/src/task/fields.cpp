// Creating a task and changing its title, due day and priority.
#include <fmt/format.h>

#include "notes/topic_title.h"
#include "oplog/writers.h"
#include "repo/tasks.h"
#include "repo/topics.h"
#include "task/tasks.h"
#include "text/utf8_field.h"

namespace quorvel::task {
namespace {

constexpr char kEmptyTitle[] = "任务标题不能为空";

// Trimmed, not empty, within the content limit: the rule of every typed title.
Result<std::string> checked_title(std::string_view title) {
  return notes::checked_topic_title(title, kEmptyTitle);
}

Status check_priority(std::optional<int64_t> priority) {
  if (priority && (*priority < 1 || *priority > 3)) {
    return fail(fmt::format("优先级只能是 1/2/3(低/中/高)或不设,收到 {}", *priority));
  }
  return {};
}

// A live card without a key (its column from one device's write, its
// cleared key from another's) takes the front key of its column, with its
// op, before a write that the schema's coupling of column kind and key
// checks: it stays at the head, where the board shows it.
Status key_if_keyless(db::Connection& conn, clock::Clock& clock, std::string_view id) {
  QV_ASSIGN(auto live, repo::live_task_key(conn, id));
  if (!live || live->key) return {};
  QV_ASSIGN(auto stage, repo::active_task_stage(conn, id));
  if (!stage) return {};
  QV_ASSIGN(std::string key, repo::front_key(conn, *stage, id));
  QV_ASSIGN(int64_t placed, repo::set_task_position(conn, id, *stage, key));
  if (placed != 1) return fail(fmt::format("置顶写入失败(任务 {},影响 {} 行)", id, placed));
  return oplog::item_set(conn, clock, id, {"position"});
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

Result<std::string> create(db::Connection& conn, clock::Clock& clock, std::string_view title,
                           std::optional<std::string_view> due_on,
                           std::optional<int64_t> priority,
                           std::optional<std::string_view> topic_id) {
  QV_ASSIGN(std::string trimmed, checked_title(title));
  QV_TRY(text::ensure_optional_utf8("due_on", due_on));
  QV_TRY(check_priority(priority));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));

  QV_ASSIGN(std::string id, repo::insert_task(conn, trimmed, owned(due_on), priority));
  // The insert placed the card last; a new task heads its column, and its
  // create op carries the front key.
  QV_ASSIGN(std::string key, repo::front_key(conn, "todo", id));
  QV_ASSIGN(int64_t placed, repo::set_task_position(conn, id, "todo", key));
  if (placed != 1) return fail(fmt::format("置顶写入失败(任务 {},影响 {} 行)", id, placed));
  QV_TRY(oplog::item_create(conn, clock, id));

  if (topic_id) {
    // An unknown topic fails the link's foreign key and rolls the task back.
    QV_TRY(repo::link_item_topic(conn, id, *topic_id));
    QV_TRY(oplog::link_add(conn, clock, id, *topic_id));
  }
  QV_TRY(tx.commit());
  return id;
}

Status rename(db::Connection& conn, clock::Clock& clock, std::string_view id,
              std::string_view title) {
  QV_ASSIGN(std::string trimmed, checked_title(title));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // The same title again is no refusal: the schema keeps no revision of an
  // unchanged text, but the op still records the edit.
  QV_ASSIGN(int64_t changed, repo::rename_task(conn, id, trimmed));
  if (changed != 1) {
    return fail(fmt::format("重命名失败:任务不存在或已归档,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"content"}));
  return tx.commit();
}

Status set_due(db::Connection& conn, clock::Clock& clock, std::string_view id,
               std::optional<std::string_view> due_on) {
  QV_TRY(text::ensure_optional_utf8("due_on", due_on));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(key_if_keyless(conn, clock, id));
  QV_ASSIGN(int64_t changed, repo::set_task_due(conn, id, owned(due_on)));
  if (changed != 1) {
    return fail(fmt::format("设置截止日期失败:任务不存在或已归档,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"due_on"}));
  return tx.commit();
}

Status set_priority(db::Connection& conn, clock::Clock& clock, std::string_view id,
                    std::optional<int64_t> priority) {
  QV_TRY(check_priority(priority));
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_TRY(key_if_keyless(conn, clock, id));
  QV_ASSIGN(int64_t changed, repo::set_task_priority(conn, id, priority));
  if (changed != 1) {
    return fail(fmt::format("设置优先级失败:任务不存在或已归档,影响行数 {}", changed));
  }
  QV_TRY(oplog::item_set(conn, clock, id, {"priority"}));
  return tx.commit();
}

}  // namespace quorvel::task
