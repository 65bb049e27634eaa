/*
 * Breaks a sound space in one known way at a time and compares the exact text the audits of tables
 * against oplog give back. build_space writes a broad history through the ordinary operations,
 * drop_triggers removes the schema's guards, run_damage applies SQL that names fixture ids, and
 * outcome turns the status into "passes" or its message. The order matters: the fixture needs the
 * real operations to log its ops, and the damage needs the guards gone. The large table of damages
 * runs the whole op-backed battery and so pins the order of its checks, while later tests call
 * single audits.
 */
#include "sync/boot/op_backed_audits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/columns.h"
#include "board/gate/runtime_facts.h"
#include "comments/comments.h"
#include "images/images.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "notes/topics.h"
#include "support/test_space.h"
#include "sync/boot/battery.h"
#include "sync/boot/image_audits.h"
#include "task/lifecycle.h"
#include "task/moves.h"
#include "task/tasks.h"

namespace quorvel::sync::boot {
namespace {

using testing::must;
using testing::must_ok;
using testing::TestSpace;

// The ids of the fixture space, by the names that damages and expected
// texts use: ":task" in SQL (bound), "{task}" in a text.
using Ids = std::map<std::string, std::string>;

std::vector<unsigned char> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A space that has seen most of what the notebook operations write: edited
// and filed ideas, topics with colour, kind and position, tasks moved,
// archived and restored, finished and sealed, links added, removed and added
// again, comments and images added and removed, columns created, renamed
// and deleted, an idea and a task deleted for good, a topic deleted with its
// link.
Ids build_space(TestSpace& space) {
  db::Connection& c = space.conn;
  clock::Clock& k = space.clock;
  const board::gate::RuntimeFacts idle{};
  Ids ids;

  // The edit and the filing below leave this idea with two item set_fields after its create. The
  // damages count on that: with the create moved behind both, 2 are reported, and with it moved in
  // between, 1.
  ids["idea"] = must(notes::capture(c, k, "第一条想法"));
  must_ok(notes::edit(c, k, ids["idea"], "第一条想法(改)"));
  // A second image with stored bytes, besides the task's. The digest cases need two such rows, one
  // whose image_add has lost its digest and one whose bytes are wrong, to show that the first does
  // not end the scan.
  ids["idea_image"] = must(images::attach(c, k, ids["idea"], bytes_of("idea image"), "image/webp")).id;
  // No topic id but a title is passed, and the id that comes back is the topic later calls link
  // to. The filing also links the idea, the first of the four links that stay alive.
  ids["topic"] = must(notes::file_to_topic(c, k, ids["idea"], std::nullopt, "读书"));
  must_ok(notes::set_topic_color(c, k, ids["topic"], "#AABBCC"));
  must_ok(notes::set_topic_kind(c, k, ids["topic"], "书"));
  ids["other_topic"] = must(notes::create_topic(c, k, "旅行"));

  // The first due day and priority are there to be overwritten. The log ends with no due day and
  // priority 3, so writing '2026-03-01' or 2 back into the row restores a value that was once
  // right and is now stale.
  ids["task"] = must(task::create(c, k, "写报告", "2026-03-01", 2, ids["topic"]));
  must_ok(task::set_due(c, k, ids["task"], std::nullopt));
  must_ok(task::set_priority(c, k, ids["task"], 3));
  // Added, removed and added again: the remove ends only the adds it observed, so the second add
  // keeps the link alive. Stripping the remove's observed list changes nothing in the result,
  // which is why that damage passes.
  must_ok(task::add_topic(c, k, ids["task"], ids["other_topic"]));
  must_ok(task::remove_topic(c, k, ids["task"], ids["other_topic"]));
  must_ok(task::add_topic(c, k, ids["task"], ids["other_topic"]));
  must_ok(task::transition(c, k, ids["task"], "doing", idle));
  must_ok(task::archive(c, k, ids["task"]));
  must_ok(task::restore(c, k, ids["task"]));
  ids["comment"] = must(comments::add(c, k, ids["task"], "第一条留言"));
  const std::string gone_comment = must(comments::add(c, k, ids["task"], "删掉的留言"));
  must_ok(comments::remove(c, k, gone_comment));
  // Two images on one item take numbers 1 and 2, and removing the first does not free its number.
  // The other stays at 2 and the item's high-water mark is 2, so a counter lowered to 1 is
  // refused, and so is a row renumbered to 7.
  ids["removed_image"] =
      must(images::attach(c, k, ids["task"], bytes_of("first image"), "image/png")).id;
  ids["image"] = must(images::attach(c, k, ids["task"], bytes_of("second image"), "image/png")).id;
  must_ok(images::remove(c, k, ids["removed_image"]));

  // Linked at birth and never touched again: its create is its link's only
  // parent.
  ids["linked"] = must(task::create(c, k, "只有标签", std::nullopt, std::nullopt, ids["topic"]));

  ids["finished"] = must(task::create(c, k, "做完了", std::nullopt, 1, std::nullopt));
  must_ok(task::transition(c, k, ids["finished"], "done", idle));
  must_ok(task::seal(c, k, ids["finished"]));

  // The rename gives the column one op after its create and a title other than its first. The
  // column damages lean on both: a create moved to the end reports 1 op, and a title written past
  // the log loses to the renamed one.
  ids["column"] = must(board::create_column(c, k, "评审", idle));
  must_ok(board::rename_column(c, k, ids["column"], "复审", idle));
  ids["gone_column"] = must(board::create_column(c, k, "临时", idle));
  must_ok(board::delete_column(c, k, ids["gone_column"], idle));

  // What a purge leaves is a create without a row. The check for created items that have no row
  // passes over it because the item is tombstoned.
  ids["purged_idea"] = must(notes::capture(c, k, "删掉的想法"));
  must_ok(notes::archive(c, k, ids["purged_idea"]));
  must_ok(notes::purge(c, k, ids["purged_idea"]));

  // Deleted for good with its image, counter and comment.
  ids["purged_task"] = must(task::create(c, k, "删掉的任务", std::nullopt, std::nullopt, std::nullopt));
  ids["purged_image"] =
      must(images::attach(c, k, ids["purged_task"], bytes_of("doomed"), "image/gif")).id;
  must(comments::add(c, k, ids["purged_task"], "随它而去"));
  must_ok(task::archive(c, k, ids["purged_task"]));
  must_ok(task::purge(c, k, ids["purged_task"]));

  // Deleted while the task is still linked to it, so that link counts as dead. The live links are
  // idea and topic, task and topic, task and other_topic, linked and topic: 4 in the log. A row
  // put back for this topic makes the table 5 against 4, and losing a live one makes it 3.
  ids["doomed_topic"] = must(notes::create_topic(c, k, "废弃"));
  must_ok(task::add_topic(c, k, ids["task"], ids["doomed_topic"]));
  must_ok(notes::delete_topic(c, k, ids["doomed_topic"]));
  return ids;
}

// The guards of the schema refuse exactly the damage these tests make.
void drop_triggers(db::Connection& conn) {
  // The names are read to the end, and the statement goes out of scope, before the first DROP, so
  // that sqlite_master does not change under the query that reads it.
  std::vector<std::string> names;
  {
    auto stmt = must(conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'"));
    while (must(stmt.step())) names.push_back(stmt.column_text(0));
  }
  for (const std::string& name : names) testing::must_exec(conn, "DROP TRIGGER \"" + name + "\"");
}

// Runs every statement of `sql`, binding each ":name" parameter to the
// fixture id of that name.
void run_damage(db::Connection& conn, const std::string& sql, const Ids& ids) {
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // A damage that does not compile throws with SQLite's message and the remaining text, so a
    // misspelt one cannot look like a space that passed.
    if (sqlite3_prepare_v2(conn.raw(), tail, -1, &raw, &next) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(conn.raw())) + " in: " + tail);
    }
    tail = next;
    if (raw == nullptr) continue;
    db::Statement stmt(raw, conn.raw());
    // Parameters are numbered from 1, and a name used twice in a statement has one number, so it
    // is bound once. The + 1 drops the colon: ":idea" looks up "idea". An unknown name throws from
    // at(); a bare "?" has no name at all, so damages must use named parameters.
    for (int i = 1; i <= sqlite3_bind_parameter_count(raw); ++i) {
      const std::string name = sqlite3_bind_parameter_name(raw, i) + 1;
      must_ok(stmt.bind(i, ids.at(name)));
    }
    must_ok(stmt.run());
  }
}

std::string fill_in(std::string text, const Ids& ids) {
  // Replaces until the mark is gone, so a text may name an id more than once; this ends only as
  // long as an id does not contain its own mark. A mark without an id stays in the text and makes
  // the comparison fail.
  for (const auto& [name, id] : ids) {
    const std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), id);
    }
  }
  return text;
}

// Folds success and failure into one string, so a table can hold "passes" beside the error texts
// and a mismatch prints the message that did come back.
std::string outcome(const Status& status) { return status.ok() ? "passes" : status.error().message; }

// A later HLC of the same device: the greatest time the text can hold.
constexpr const char* kLatestHlcOf = "'fffffffffffff' || substr(hlc, 14)";

TEST(OpBackedAuditsTest, AnEmptySpacePasses) {
  TestSpace space;
  EXPECT_EQ(outcome(audit_op_backed_semantics(space.conn)), "passes");
  // The schema seeds six board columns that have no create op. They are exempt by id, so the
  // counts are still zero.
  EXPECT_EQ(must(count_unbacked_rows(space.conn)), UnbackedRows{});
}

TEST(OpBackedAuditsTest, EverySpaceTheNotebookOperationsMakePasses) {
  TestSpace space;
  build_space(space);
  EXPECT_EQ(outcome(audit_op_backed_semantics(space.conn)), "passes");
  EXPECT_EQ(outcome(strict_battery(space.conn)), "passes");
}

// Each damage is one small change to a space that passes; the text is what
// the whole op-backed battery gives, so a check running out of its place
// shows up as another check's text.
TEST(OpBackedAuditsTest, EachDamageGivesTheFirstFailingCheck) {
  // A damage may upset several checks, and the text tells which one spoke first. A comment whose
  // create is gone, for example, is caught by the unbacked count, before the comment audit near
  // the end of the table gets to it.
  const struct {
    const char* what;
    // An HLC is text: 13 hex digits of time, a dash, 8 of counter, a dash, then the device from
    // character 24 on (13 + 1 + 8 + 1 = 23 before it). A duplicated op keeps time and device and
    // takes the counter ffffffff, so it sorts just behind the op it copies. Replacing the first 13
    // characters with f or 0 instead sends an op to the end or the start of the log's order.
    std::string sql;
    // Marks such as {image} are filled in with the id before comparing. "passes" stands for damage
    // that must be accepted: a counter of 1000000 is above the mark of 2 but within the ceiling,
    // while 1000001 is refused.
    const char* expected;
  } cases[] = {
      // Create multiplicity comes first, even with the row in place.
      {"a second create of an item",
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
       "SELECT '01ARZ3NDEKTSV4RRFFQ69G5FAV', substr(hlc, 1, 13) || '-ffffffff-' || "
       "substr(hlc, 24), entity, entity_id, kind, payload, 100000 FROM oplog "
       "WHERE entity = 'item' AND kind = 'create' AND entity_id = :task",
       "导入后语义审计:1 个实体有重复 create/image_add(每实体恰一条),整体回滚"},
      {"a second image_add of an image",
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
       "SELECT '01ARZ3NDEKTSV4RRFFQ69G5FAV', substr(hlc, 1, 13) || '-ffffffff-' || "
       "substr(hlc, 24), entity, entity_id, kind, payload, 100000 FROM oplog "
       "WHERE kind = 'image_add' AND entity_id = :image",
       "导入后语义审计:1 个实体有重复 create/image_add(每实体恰一条),整体回滚"},

      // Unbacked rows, all six counts in one sentence.
      {"an item row without ops",
       "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, position) "
       "SELECT '01ARZ3NDEKTSV4RRFFQ69G5FAV', content, stage, created_at, updated_at, "
       "born_stage, position || 'x' FROM items WHERE id = :idea",
       "导入后语义审计:存在无 op 背书的行(item 1 / topic 0 / link 0 / image 0 / comment 0 / "
       "board_column 0)——严格纪元下每行必有恰一条 create/link_add/image_add 背书(pre-0020 "
       "遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id 显式豁免),整体回滚"},
      {"a link row without link_add",
       "INSERT INTO item_topic (item_id, topic_id) VALUES (:idea, :other_topic)",
       "导入后语义审计:存在无 op 背书的行(item 0 / topic 0 / link 1 / image 0 / comment 0 / "
       "board_column 0)——严格纪元下每行必有恰一条 create/link_add/image_add 背书(pre-0020 "
       "遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id 显式豁免),整体回滚"},
      {"a custom column row without create",
       "INSERT INTO board_column (id, title, kind, system, position, created_at) "
       "VALUES ('01ARZ3NDEKTSV4RRFFQ69G5FAV', '野列', 'task', 0, 'z9', "
       "'2026-01-01T00:00:00.000Z')",
       "导入后语义审计:存在无 op 背书的行(item 0 / topic 0 / link 0 / image 0 / comment 0 / "
       "board_column 1)——严格纪元下每行必有恰一条 create/link_add/image_add 背书(pre-0020 "
       "遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id 显式豁免),整体回滚"},
      {"a comment whose create op is gone",
       "DELETE FROM oplog WHERE entity = 'comment' AND kind = 'create' AND entity_id = :comment",
       "导入后语义审计:存在无 op 背书的行(item 0 / topic 0 / link 0 / image 0 / comment 1 / "
       "board_column 0)——严格纪元下每行必有恰一条 create/link_add/image_add 背书(pre-0020 "
       "遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id 显式豁免),整体回滚"},

      // Op preconditions, in their order.
      {"a set_field of an item that never existed",
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
       "SELECT '01ARZ3NDEKTSV4RRFFQ69G5FAV', substr(hlc, 1, 13) || '-ffffffff-' || "
       "substr(hlc, 24), entity, '01ARZ3NDEKTSV4RRFFQ69G5FAW', kind, payload, 100000 "
       "FROM oplog WHERE entity = 'item' AND kind = 'set_field' AND entity_id = :idea LIMIT 1",
       "导入后语义审计:1 条 item set_field 指向无行且无 tombstone 的实体(孤儿,live 挂起),整体回滚"},
      // The edit and the filing of the idea.
      {"item set_fields older than the item's create",
       "UPDATE oplog SET hlc = " + std::string(kLatestHlcOf) +
           " WHERE entity = 'item' AND kind = 'create' AND entity_id = :idea",
       "导入后语义审计:2 条 item set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"},
      {"a topic set_field older than the topic's create",
       "UPDATE oplog SET hlc = " + std::string(kLatestHlcOf) +
           " WHERE entity = 'topic' AND kind = 'create' AND entity_id = :other_topic",
       "导入后语义审计:1 条 topic set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"},
      {"a link_add naming an item that never existed",
       "UPDATE oplog SET payload = json_set(payload, '$.item_id', '01ARZ3NDEKTSV4RRFFQ69G5FAW') "
       "WHERE entity = 'link' AND kind = 'link_add' AND entity_id = :linked || ':' || :topic",
       "导入后语义审计:1 条 link op 的 item_id/topic_id 无行且无 tombstone(孤儿,live 挂起),整体回滚"},
      // Judged only after every other precondition.
      {"a link_add whose item create comes later",
       "UPDATE oplog SET hlc = " + std::string(kLatestHlcOf) +
           " WHERE entity = 'item' AND kind = 'create' AND entity_id = :linked",
       "导入后语义审计:1 条 link/image_add 的父 create 晚于它(依赖倒序,live 挂起),整体回滚"},
      {"a column set_field older than the column's create",
       "UPDATE oplog SET hlc = " + std::string(kLatestHlcOf) +
           " WHERE entity = 'board_column' AND kind = 'create' AND entity_id = :column",
       "导入后语义审计:1 条 board_column op 的 create 晚于它(set-before-create,live 挂起),整体回滚"},
      {"an item create whose stage has no column",
       "UPDATE oplog SET payload = json_set(payload, '$.stage', 'nowhere') "
       "WHERE entity = 'item' AND kind = 'create' AND entity_id = :linked",
       "导入后语义审计:1 条 item op 的 stage 指向本库没有行的看板列(live 挂起),整体回滚"},
      {"a comment older than its item",
       "UPDATE oplog SET hlc = '0000000000000' || substr(hlc, 14) "
       "WHERE entity = 'comment' AND kind = 'create' AND entity_id = :comment",
       "导入后语义审计:1 条 comment create 的宿主 create 晚于它(live 挂起),整体回滚"},

      // Field registers, in the table's column order.
      {"an item's content edited", "UPDATE items SET content = '改过' WHERE id = :idea",
       "导入后语义审计:有 item 的 content 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a due day the log cleared", "UPDATE items SET due_on = '2026-03-01' WHERE id = :task",
       "导入后语义审计:有 item 的 due_on 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a priority that is not the latest", "UPDATE items SET priority = 2 WHERE id = :task",
       "导入后语义审计:有 item 的 priority 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"an archive time the restore cleared",
       "UPDATE items SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = :task",
       "导入后语义审计:有 item 的 archived_at 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a seal time lost", "UPDATE items SET sealed_at = NULL WHERE id = :finished",
       "导入后语义审计:有 item 的 sealed_at 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a born stage rewritten", "UPDATE items SET born_stage = 'todo' WHERE id = :idea",
       "导入后语义审计:有 item 的 born_stage 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a done time on an idea never finished",
       "UPDATE items SET done_at = '2026-01-01T00:00:00.000Z' WHERE id = :idea",
       "导入后语义审计:有 item 的 done_at 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a born device rewritten", "UPDATE items SET born_device = NULL WHERE id = :task",
       "导入后语义审计:有 item 的 born_device 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a topic's title edited", "UPDATE topics SET title = '别名' WHERE id = :topic",
       "导入后语义审计:有 topic 的 title 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"an untouched topic's updated_at moved",
       "UPDATE topics SET updated_at = '2030-01-01T00:00:00.000Z' WHERE id = :other_topic",
       "导入后语义审计:有 topic 的 updated_at 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a colour on a topic never coloured",
       "UPDATE topics SET color = '#000000' WHERE id = :other_topic",
       "导入后语义审计:有 topic 的 color 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a topic's kind lost", "UPDATE topics SET kind = NULL WHERE id = :topic",
       "导入后语义审计:有 topic 的 kind 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},

      // Created entities without rows.
      {"an item row deleted", "DELETE FROM items WHERE id = :idea",
       "导入后语义审计:1 个有 create op 且未 tombstone 的 item 无行(快照与日志矛盾),整体回滚"},
      {"a topic row deleted", "DELETE FROM topics WHERE id = :other_topic",
       "导入后语义审计:1 个有 create op 且未 tombstone 的 topic 无行(快照与日志矛盾),整体回滚"},

      // Board columns.
      {"a column renamed behind the log", "UPDATE board_column SET title = '别名' WHERE id = :column",
       "看板列语义审计(本库):1 个用户列的 title 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚"},

      // The topic links as an observed-remove set.
      {"the link added again lost its row",
       "DELETE FROM item_topic WHERE item_id = :task AND topic_id = :other_topic",
       "导入后语义审计:标签关联终态与自身日志的 OR-set 结果不符(表 3 条 vs 日志存活 4 条),整体回滚"},
      {"a link to a tombstoned topic kept",
       "PRAGMA foreign_keys = OFF; "
       "INSERT INTO item_topic (item_id, topic_id) VALUES (:task, :doomed_topic)",
       "导入后语义审计:标签关联终态与自身日志的 OR-set 结果不符(表 5 条 vs 日志存活 4 条),整体回滚"},
      {"a remove that observed nothing kills nothing",
       "UPDATE oplog SET payload = json_remove(payload, '$.observed') "
       "WHERE entity = 'link' AND kind = 'link_remove' AND entity_id = :task || ':' || :other_topic",
       "passes"},

      // Image numbering.
      {"an image renumbered", "UPDATE item_image SET seq = 7 WHERE id = :image",
       "导入后语义审计:图 {image} 行 seq 7 != 日志 reconcile 有效编号 2(快照与日志矛盾),整体回滚"},
      {"a counter lowered", "UPDATE item_image_counter SET last_seq = 1 WHERE item_id = :task",
       "导入后语义审计:item {task} 的「图N」counter Some(1) < 日志高水位 2(快照损坏/伪造),整体回滚"},
      {"a counter row missing", "DELETE FROM item_image_counter WHERE item_id = :task",
       "导入后语义审计:item {task} 的「图N」counter None < 日志高水位 2(快照损坏/伪造),整体回滚"},
      {"a counter past the ceiling",
       "UPDATE item_image_counter SET last_seq = 1000001 WHERE item_id = :task",
       "导入后语义审计:1 个「图N」counter 越界(<0 或 > 上限 1000000),整体回滚"},
      {"a counter above the high-water mark",
       "UPDATE item_image_counter SET last_seq = 1000000 WHERE item_id = :task", "passes"},
      // A deleted item needs no counter, but rows of it that survive are
      // still numbered.
      {"a surviving image of a deleted item, renumbered",
       "PRAGMA foreign_keys = OFF; "
       "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
       "(:purged_image, :purged_task, 5, CAST('doomed' AS BLOB), 'image/gif', "
       "'2026-01-01T00:00:00.000Z')",
       "导入后语义审计:图 {purged_image} 行 seq 5 != 日志 reconcile 有效编号 1(快照与日志矛盾),整体回滚"},
      {"bytes that never arrived", "DELETE FROM item_image WHERE id = :image", "passes"},
      // The later of two images declaring one number takes the mark plus 1,
      // which is where the row already is.
      {"two image_adds declaring one number",
       "UPDATE oplog SET payload = json_set(payload, '$.seq', 1) "
       "WHERE kind = 'image_add' AND entity_id = :image",
       "passes"},
      {"two image_adds declaring one number, the row at the declared one",
       "UPDATE oplog SET payload = json_set(payload, '$.seq', 1) "
       "WHERE kind = 'image_add' AND entity_id = :image; "
       "UPDATE item_image SET seq = 1 WHERE id = :image",
       "导入后语义审计:图 {image} 行 seq 1 != 日志 reconcile 有效编号 2(快照与日志矛盾),整体回滚"},

      {"a collision at the last number",
       "UPDATE oplog SET payload = json_set(payload, '$.seq', 1000000) "
       "WHERE kind = 'image_add' AND entity_id IN (:removed_image, :image)",
       "「图N」有效编号超上限 1000000(撞号顺延)"},

      // Image integrity.
      {"an image's mime rewritten", "UPDATE item_image SET mime = 'image/gif' WHERE id = :image",
       "导入后语义审计:1 张图的行 item_id/mime 与其 image_add op 不符,整体回滚"},
      {"an image's bytes cut", "UPDATE item_image SET data = X'00' WHERE id = :image",
       "导入后语义审计:1 张图的字节长度与 image_add 声明不符,整体回滚"},
      {"an image_tombstone naming another item",
       "UPDATE oplog SET payload = json_set(payload, '$.item_id', :idea) "
       "WHERE kind = 'image_tombstone' AND entity_id = :removed_image",
       "导入后语义审计:1 条 image_tombstone 的 item_id 与其 image_add 不符,整体回滚"},
      {"an image's bytes changed, same length",
       "UPDATE item_image SET data = zeroblob(length(data)) WHERE id = :image",
       "导入后语义审计:图 {image} 的字节 sha256 与 image_add 声明不符,整体回滚"},
      {"an upper-case digest of the right bytes",
       "UPDATE oplog SET payload = json_set(payload, '$.sha256', "
       "upper(json_extract(payload, '$.sha256'))) WHERE kind = 'image_add' AND entity_id = :image",
       "导入后语义审计:图 {image} 的字节 sha256 与 image_add 声明不符,整体回滚"},
      {"an image_add without a digest",
       "UPDATE oplog SET payload = json_remove(payload, '$.sha256') "
       "WHERE kind = 'image_add' AND entity_id = :image; "
       "UPDATE item_image SET data = zeroblob(length(data)) WHERE id = :image",
       "passes"},
      {"an image_add without a digest beside changed bytes of another image",
       "UPDATE oplog SET payload = json_remove(payload, '$.sha256') "
       "WHERE kind = 'image_add' AND entity_id = :image; "
       "UPDATE item_image SET data = zeroblob(length(data)) WHERE id IN (:image, :idea_image)",
       "导入后语义审计:图 {idea_image} 的字节 sha256 与 image_add 声明不符,整体回滚"},
      // Either row may come first; one of the two cases skips a row before
      // the damaged one.
      {"an image_add without a digest beside changed bytes of another image, swapped",
       "UPDATE oplog SET payload = json_remove(payload, '$.sha256') "
       "WHERE kind = 'image_add' AND entity_id = :idea_image; "
       "UPDATE item_image SET data = zeroblob(length(data)) WHERE id IN (:image, :idea_image)",
       "导入后语义审计:图 {image} 的字节 sha256 与 image_add 声明不符,整体回滚"},

      // Profiles, then comments, over the main tables.
      {"a space_profile row without ops",
       "INSERT INTO space_profile (key, name) VALUES ('profile', NULL)",
       "space 语义审计(本库):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚"},
      {"a comment's content changed",
       "UPDATE item_comment SET content = '第一条留言!' WHERE id = :comment",
       "comment 语义审计(本库):1 条留言的行内容与自身 create op 不符(状态与日志矛盾),整体回滚"},

      // Database errors pass through unchanged.
      {"a table gone", "DROP TABLE item_image_counter", "no such table: item_image_counter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new space for each case, since dropped triggers and switched-off foreign keys are not put
    // back.
    TestSpace space;
    const Ids ids = build_space(space);
    // Asserted before the damage, so that a text found afterwards comes from the damage and not
    // from the fixture.
    ASSERT_EQ(outcome(audit_op_backed_semantics(space.conn)), "passes");
    drop_triggers(space.conn);
    run_damage(space.conn, c.sql, ids);
    // Two cases worth following by hand: when both images declare 1000000, the later one would
    // have to move on to 1000001, past the ceiling, so the numbering itself fails. The digest is
    // compared as text, so the right value in upper case is refused like wrong bytes, whereas an
    // image_add without a digest has nothing to compare.
    EXPECT_EQ(outcome(audit_op_backed_semantics(space.conn)), fill_in(c.expected, ids));
  }
}

TEST(OpBackedAuditsTest, UnbackedRowsAreCountedPerTableAndSeedsAreExempt) {
  TestSpace space;
  const Ids ids = build_space(space);
  drop_triggers(space.conn);
  // Takes away the backing op of one row in each table. A link's entity id is the item and topic
  // ids joined by a colon, which is why the last entry is built with ||.
  run_damage(space.conn,
             "DELETE FROM oplog WHERE kind IN ('create', 'image_add', 'link_add') AND entity_id IN "
             "(:idea, :topic, :image, :comment, :column, :idea || ':' || :topic)",
             ids);
  // board_column counts 1, the custom column, and not 7, because the six seeded ones are exempt.
  // What the fixture deleted adds nothing, as no row is left to count.
  EXPECT_EQ(must(count_unbacked_rows(space.conn)), (UnbackedRows{1, 1, 1, 1, 1, 1}));
}

// A link row without link_add is the unbacked count's, never the link set's.
TEST(OpBackedAuditsTest, TheLinkSetIgnoresRowsWithoutLinkAdd) {
  TestSpace space;
  const Ids ids = build_space(space);
  drop_triggers(space.conn);
  run_damage(space.conn, "INSERT INTO item_topic (item_id, topic_id) VALUES (:idea, :other_topic)",
             ids);
  // The link audit is called alone because in the whole battery the unbacked count comes first and
  // would answer for this row.
  EXPECT_EQ(outcome(audit_link_or_set(space.conn)), "passes");
  EXPECT_EQ(must(count_unbacked_rows(space.conn)).link, 1);
}

TEST(OpBackedAuditsTest, AFailingAuditWritesNothingAndLeavesTheTransactionOpen) {
  TestSpace space;
  const Ids ids = build_space(space);
  drop_triggers(space.conn);
  run_damage(space.conn, "UPDATE item_image SET seq = 7 WHERE id = :image", ids);
  const testing::Snapshot before = testing::snapshot(space.conn);
  auto tx = must(db::Transaction::begin(space.conn));
  EXPECT_FALSE(audit_op_backed_semantics(space.conn).ok());
  // The error texts speak of rolling everything back, but the audit only reports; ending the
  // transaction is left to the caller. A connection sees its own uncommitted writes, so an equal
  // snapshot shows that the audit made none.
  EXPECT_TRUE(space.conn.in_transaction());
  EXPECT_EQ(testing::snapshot(space.conn), before);
  tx.rollback();
}

// A damage for a test that runs one audit alone. Here expected is compared as it stands, so it
// cannot hold {name} marks.
struct DamageCase {
  const char* what;
  std::string sql;
  const char* expected;
};

// What one audit gives on the fixture space after the damage `sql`.
std::string outcome_after(const std::string& sql, Status (*audit)(db::Connection&)) {
  // Running a single audit keeps the rest of the battery from answering first. That the space
  // passes before the damage is not checked again here.
  TestSpace space;
  const Ids ids = build_space(space);
  drop_triggers(space.conn);
  run_damage(space.conn, sql, ids);
  return outcome(audit(space.conn));
}

// Several registers off at once, in rows of either order: the failure names
// the first register in the tables' column order, items before topics.
TEST(OpBackedAuditsTest, SeveralRegistersOffNameTheFirstInColumnOrder) {
  // The two cases with an older and a newer item belong together. If the audit named the first bad
  // row it met, reading the idea first would give born_stage instead of priority in one, and
  // reading the task first would give born_device instead of content in the other. So neither row
  // order can pass both, and the register's place in the table has to decide.
  const DamageCase cases[] = {
      {"content and born device of one task",
       "UPDATE items SET content = '改过', born_device = NULL WHERE id = :task",
       "导入后语义审计:有 item 的 content 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a late register of the older item, an early one of the newer",
       "UPDATE items SET born_stage = 'todo' WHERE id = :idea; "
       "UPDATE items SET priority = 1 WHERE id = :task",
       "导入后语义审计:有 item 的 priority 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"an early register of the older item, a late one of the newer",
       "UPDATE items SET content = '改过' WHERE id = :idea; "
       "UPDATE items SET born_device = NULL WHERE id = :task",
       "导入后语义审计:有 item 的 content 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a topic's title and an item's born device",
       "UPDATE topics SET title = '别名' WHERE id = :topic; "
       "UPDATE items SET born_device = NULL WHERE id = :task",
       "导入后语义审计:有 item 的 born_device 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
      {"a topic's kind and colour",
       "UPDATE topics SET kind = NULL, color = '#000000' WHERE id = :topic",
       "导入后语义审计:有 topic 的 color 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_after(c.sql, audit_field_registers), c.expected);
  }
}

// Only the set_fields that no create precedes are counted: a create moved
// between an entity's set_fields counts those before it, one by one.
TEST(OpBackedAuditsTest, SetFieldsBeforeTheCreateAreCountedOneByOne) {
  // Just after the entity's first set_field, before its second.
  auto between = [](const char* entity, const char* id) {
    // {0} is the entity and {1} a fixture name, which becomes a parameter that run_damage binds.
    // Adding 'x' to the first set_field's HLC gives a text that sorts right after it, yet before
    // the next one, which already differs within the common length. Exactly one set_field then
    // precedes the create, however many follow.
    return fmt::format(
        "UPDATE oplog SET hlc = (SELECT hlc || 'x' FROM oplog WHERE entity = '{0}' AND kind = "
        "'set_field' AND entity_id = :{1} ORDER BY hlc LIMIT 1) WHERE entity = '{0}' AND kind = "
        "'create' AND entity_id = :{1}",
        entity, id);
  };
  // In the last case the create goes behind everything. Its 7 counts ops and not calls: the
  // fixture sets the due day and priority, moves, archives and restores the task in only five
  // calls.
  const DamageCase cases[] = {
      {"an idea created between its edit and its filing", between("item", "idea"),
       "导入后语义审计:1 条 item set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"},
      {"a topic created between its colour and its kind", between("topic", "topic"),
       "导入后语义审计:1 条 topic set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"},
      {"a task created after all of its set_fields",
       "UPDATE oplog SET hlc = 'fffffffffffff' || substr(hlc, 14) WHERE entity = 'item' AND "
       "kind = 'create' AND entity_id = :task",
       "导入后语义审计:7 条 item set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_after(c.sql, audit_op_preconditions), c.expected);
  }
}

}  // namespace
}  // namespace quorvel::sync::boot
