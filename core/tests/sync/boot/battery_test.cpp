/*
 * Checks the ULID text rule and the strict battery, which compares a space's rows with its op log.
 * The main test walks a table of damages: each one builds a fresh space, confirms that it passes,
 * breaks one thing and compares the battery's message with the exact expected text. Other tests
 * check that undamaged spaces pass, that a failing battery leaves the data and the caller's open
 * transaction alone, and that a database error comes through unwrapped.
 */
#include "sync/boot/battery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "clock/hlc.h"
#include "clock/ulid.h"
#include "support/remote_ops.h"
#include "support/test_space.h"
#include "sync/boot/audit_space.h"

namespace quorvel::sync::boot {
namespace {

using testing::must;
using testing::must_exec;
using testing::NotebookIds;
using testing::TestSpace;

TEST(UlidText, AcceptsEitherCaseAndRefusesTheFourExcludedLetters) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Apart from the length cases, the refused texts are 26 bytes long, so one bad last byte alone
  // decides. The \xc3 case is 25 letters and digits plus one non-ASCII byte. The row of Zs would
  // overflow 128 bits as a number (26 characters of 5 bits are 130), but the check looks at the
  // text only.
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true},
      {"01arz3ndektsv4rrffq69g5fav", true},   // lower case
      {"01ArZ3NdEKTSV4RRFFQ69G5FAv", true},   // mixed
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true},   // first character not limited
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", false},   // 25
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", false}, // 27
      {"", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAu", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAl", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAo", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA\xc3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock::is_ulid_text(c.text), c.accepted) << c.text;
  }
}

TEST(StrictBattery, AnEmptySpacePasses) {
  TestSpace space;
  EXPECT_TRUE(strict_battery(space.conn).ok());
}

TEST(StrictBattery, ASpaceMadeByTheNotebookOperationsPasses) {
  TestSpace space;
  testing::build_notebook_space(space);
  auto result = strict_battery(space.conn);
  EXPECT_TRUE(result.ok()) << result.error().message;
}

// The newest HLC of the log, one millisecond later, on another device.
std::string later_hlc_elsewhere(db::Connection& conn, char device) {
  // MAX compares the stamps as text, which relies on their text order being their time order. The
  // log must not be empty, since MAX then gives NULL and value() throws.
  auto newest = must(conn.query_text("SELECT MAX(hlc) FROM oplog"));
  auto parsed = must(clock::Hlc::parse(newest.value()));
  return testing::hlc_text(parsed.wall_ms + 1, 0, testing::device_id(device));
}

// The expected text is a function because it may need ids or values of the space at hand. It runs
// after apply, so it reads the damaged space.
struct Damage {
  const char* name;
  void (*apply)(db::Connection&, const NotebookIds&);
  std::string (*expected)(db::Connection&, const NotebookIds&);
};

const Damage kDamages[] = {
    {"a row deleted",
     [](db::Connection& c, const NotebookIds& ids) {
       // The task's create op stays in the log without a tombstone, so the log still demands the
       // row.
       must(c.execute("DELETE FROM items WHERE id = ?1", ids.task));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "导入后语义审计:1 个有 create op 且未 tombstone 的 item 无行(快照与日志矛盾),整体回滚";
     }},
    {"a field edited",
     [](db::Connection& c, const NotebookIds& ids) {
       // The log's last priority write for the task cleared it, so a 3 in the row contradicts the
       // log.
       must(c.execute("UPDATE items SET priority = 3 WHERE id = ?1", ids.task));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "导入后语义审计:有 item 的 priority 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚";
     }},
    {"a link row added",
     [](db::Connection& c, const NotebookIds& ids) {
       // Both ends exist and are backed by ops. Only the link lacks its link_add, hence link 1 and
       // zeros elsewhere.
       must(c.execute("INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)", ids.task,
                      ids.topic));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "导入后语义审计:存在无 op 背书的行(item 0 / topic 0 / link 1 / image 0 / comment 0 / "
              "board_column 0)——严格纪元下每行必有恰一条 create/link_add/image_add 背书(pre-0020 "
              "遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id 显式豁免),整体回滚";
     }},
    {"an image renumbered",
     [](db::Connection& c, const NotebookIds& ids) {
       must(c.execute("UPDATE item_image SET seq = 2 WHERE id = ?1", ids.kept_image));
     },
     [](db::Connection&, const NotebookIds& ids) {
       return fmt::format(
           "导入后语义审计:图 {} 行 seq 2 != 日志 reconcile 有效编号 1(快照与日志矛盾),整体回滚",
           ids.kept_image);
     }},
    {"a counter lowered",
     [](db::Connection& c, const NotebookIds& ids) {
       // The counter row stays and only its value drops below the kept image's number 1, so the
       // text reports none missing and one behind.
       must(c.execute("UPDATE item_image_counter SET last_seq = 0 WHERE item_id = ?1", ids.idea));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "「图N」计数器校验不过(缺行 0 / 落后 1),快照损坏?整体回滚";
     }},
    {"a tombstoned column's marker cleared",
     [](db::Connection& c, const NotebookIds& ids) {
       // The trigger has to go first, even though the replay marker is present. The row itself
       // stays: for a column an empty marker already means revival.
       must_exec(c, "DROP TRIGGER trg_board_column_tombstone_reject");
       must(c.execute("UPDATE board_column SET tombstoned_at = NULL WHERE id = ?1",
                      ids.deleted_column));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "1 个已 tombstone 的 board_column 没盖墓碑标记(列的墓碑是标志位不是删行,marker 空 = "
              "复活),快照损坏?整体回滚";
     }},
    {"a comment's content changed",
     [](db::Connection& c, const NotebookIds& ids) {
       must_exec(c, "DROP TRIGGER trg_comment_immutable");
       must(c.execute("UPDATE item_comment SET content = '留言壹' WHERE id = ?1", ids.comment));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "comment 语义审计(本库):1 条留言的行内容与自身 create op 不符(状态与日志矛盾),整体回滚";
     }},
    {"a space_profile row without ops",
     [](db::Connection& c, const NotebookIds&) {
       // The built space was never given a name, so its log has no space op that could back this
       // row.
       must_exec(c, "INSERT INTO space_profile (key, name) VALUES ('profile', '无源之名')");
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "space 语义审计(本库):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚";
     }},
    {"two creates of one item",
     [](db::Connection& c, const NotebookIds& ids) {
       // Reusing the real create's payload keeps the second op well formed, so the duplicate is
       // what gets reported. Device Z is a new origin here, and its seq 1 leaves no hole.
       auto payload = must(c.query_text(
           "SELECT payload FROM oplog WHERE entity = 'item' AND kind = 'create' AND entity_id = ?1",
           ids.task));
       testing::insert_op(c, clock::new_ulid(), later_hlc_elsewhere(c, 'Z'), "item", ids.task,
                          "create", nlohmann::json::parse(payload.value()), 1);
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "导入后语义审计:1 个实体有重复 create/image_add(每实体恰一条),整体回滚";
     }},
    {"an origin with seqs 1, 2, 4",
     [](db::Connection& c, const NotebookIds&) {
       testing::allow_oplog_edits(c);
       // Raising the highest seq by one opens a hole just below it: 1, 2, 3 becomes 1, 2, 4. The
       // text counts origins with holes, not missing seqs.
       must_exec(c,
                 "UPDATE oplog SET origin_seq = origin_seq + 1 "
                 "WHERE origin_seq = (SELECT MAX(origin_seq) FROM oplog)");
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "1 个 origin 的 seq 有洞,快照损坏?整体回滚";
     }},
    {"a link_add whose item create comes later",
     [](db::Connection& c, const NotebookIds& ids) {
       auto created = must(c.query_text(
           "SELECT hlc FROM oplog WHERE entity = 'item' AND kind = 'create' AND entity_id = ?1",
           ids.task));
       // With the create at millisecond t, the link_add is stamped t - 1, so the log orders the
       // link before its item. No item_topic row is written, and the order of the two ops is still
       // what the text names.
       auto parsed = must(clock::Hlc::parse(created.value()));
       testing::insert_op(c, clock::new_ulid(),
                          testing::hlc_text(parsed.wall_ms - 1, 0, testing::device_id('Z')),
                          "link", ids.task + ":" + ids.topic, "link_add",
                          {{"item_id", ids.task}, {"topic_id", ids.topic}}, 1);
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "导入后语义审计:1 条 link/image_add 的父 create 晚于它(依赖倒序,live 挂起),整体回滚";
     }},
    // Beyond the list above: the log's own damages, each caught by the first
    // audit that can see it.
    {"a payload the strict reader refuses",
     [](db::Connection& c, const NotebookIds& ids) {
       testing::allow_oplog_edits(c);
       // A lenient JSON parser would take the repeated key and keep one value, so this payload
       // fails only under the strict reading.
       must(c.execute(
           "UPDATE oplog SET payload = '{\"content\":1,\"content\":2}' "
           "WHERE entity = 'item' AND kind = 'create' AND entity_id = ?1",
           ids.task));
     },
     [](db::Connection& c, const NotebookIds& ids) -> std::string {
       // Op ids differ from run to run, so the text has to be built from the one in this space.
       auto op_id = must(c.query_text(
           "SELECT op_id FROM oplog WHERE entity = 'item' AND kind = 'create' AND entity_id = ?1",
           ids.task));
       return fmt::format(
           "导入后 op-shape 审计不过:oplog payload 非法 JSON:op {} 的 payload 过不了严格读取,整体回滚",
           op_id.value_or("?"));
     }},
    {"an op id with a U",
     [](db::Connection& c, const NotebookIds& ids) {
       testing::allow_oplog_edits(c);
       // 26 characters is the right length, so only the excluded letter makes the id illegal.
       must(c.execute(
           "UPDATE oplog SET op_id = 'UUUUUUUUUUUUUUUUUUUUUUUUUU' "
           "WHERE entity = 'item' AND kind = 'create' AND entity_id = ?1",
           ids.task));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "日志有非法 op_id「UUUUUUUUUUUUUUUUUUUUUUUUUU」,快照损坏?整体回滚";
     }},
    {"an image row of a removed image put back",
     [](db::Connection& c, const NotebookIds& ids) {
       // The row takes its item, bytes and type from the kept image and the removed image's old
       // number 2. It looks like a real row, and only the tombstone in the log speaks against it.
       must(c.execute(
           "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
           "SELECT ?1, item_id, 2, data, mime, created_at FROM item_image WHERE id = ?2",
           ids.removed_image, ids.kept_image));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "1 个已 tombstone 的 image 仍有行(墓碑不可逆),快照损坏?整体回滚";
     }},
    {"a tombstone authorisation left over",
     [](db::Connection& c, const NotebookIds& ids) {
       // The column named is a live one, and the row is refused all the same: what counts is that
       // the table is not empty.
       must(c.execute(
           "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, "
           "mode) VALUES (?1, 'x', NULL, 'y', 'apply_min')",
           ids.column));
     },
     [](db::Connection&, const NotebookIds&) -> std::string {
       return "墓碑授权表残留 1 行(常态恒空)——有路径绕过了 trg_board_column_tombstone_consume,"
              "整体拒;⛔ 别直接删了事,先查那条路径";
     }},
};

TEST(StrictBattery, EachDamageGivesTheFirstFailingAuditsText) {
  // A fresh space for each damage matters, as some of them drop triggers for good. A failed ASSERT
  // ends the whole loop, while a wrong text lets the remaining damages run.
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    TestSpace space;
    NotebookIds ids = testing::build_notebook_space(space);
    // Without this check a fault in the built space could pass for the effect of the damage.
    ASSERT_TRUE(strict_battery(space.conn).ok());
    // The marker row is gone again before the battery runs, so the battery sees the damage alone.
    testing::write_as_replay(space.conn, [&] { damage.apply(space.conn, ids); });
    const std::string expected = damage.expected(space.conn, ids);

    auto result = strict_battery(space.conn);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, expected);
  }
}

TEST(StrictBattery, ADamagedSpaceIsOnlyReadAndTheCallersTransactionStaysOpen) {
  TestSpace space;
  NotebookIds ids = testing::build_notebook_space(space);
  // The damage is written inside this transaction, so the battery has to read uncommitted changes
  // on the same connection.
  must_exec(space.conn, "BEGIN");
  testing::write_as_replay(space.conn, [&] {
    must(space.conn.execute("UPDATE item_image_counter SET last_seq = 0 WHERE item_id = ?1",
                            ids.idea));
  });
  // Taken after the damage, so a battery that repaired the counter would show up as a difference.
  const testing::Snapshot before = testing::snapshot(space.conn);

  EXPECT_FALSE(strict_battery(space.conn).ok());

  EXPECT_TRUE(space.conn.in_transaction());
  EXPECT_EQ(testing::snapshot(space.conn), before);
  // Rolling back removes the damage, and the pass that follows proves it was never committed. Had
  // the battery ended the transaction itself, this statement would fail for want of one.
  must_exec(space.conn, "ROLLBACK");
  EXPECT_TRUE(strict_battery(space.conn).ok());
}

TEST(StrictBattery, ADatabaseErrorPassesItsTextUnchanged) {
  TestSpace space;
  // The expected text is SQLite's own, with no audit wording or rollback suffix around it. Two
  // tables are missing, but only the counter table is named, as the battery stops at the first
  // error.
  must_exec(space.conn, "DROP TABLE item_image_thumb; DROP TABLE item_image_counter");
  auto result = strict_battery(space.conn);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no such table: item_image_counter");
}

}  // namespace
}  // namespace quorvel::sync::boot
