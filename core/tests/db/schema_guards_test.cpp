// The schema's guards (triggers): each refuses with its own message, and the
// ones exempt under replay let the same write through while the replay flag
// row exists. Plus the writes the guards must allow: the column tombstone
// protocol, the edit history, unsealing and the delete cascades.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "db/db_test_helpers.h"
#include "db/open.h"

namespace quorvel::testing {
namespace {

// Canonical ids (26 characters of 0-9 and A-Z) for the rows the guards check.
const std::string kDevice = "0123456789ABCDEFGHJKMNPQRS";
// Well-formed like kDevice, so a row that carries it is refused for naming another device and not
// for the shape of the id.
const std::string kOtherDevice = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
const std::string kComment = "01COMMENT00000000000000001";

// Pads the wall value to 13 hex digits and sets the second part to zero, so hlc(5) starts with
// 0000000000005-00000000. The fixed width makes text order agree with numeric order, which matters
// where tombstones are lowered or raised.
std::string hlc(unsigned wall, const std::string& device = kDevice) {
  // Room for 13 digits, the dash, 8 digits and the terminating zero: 13 + 1 + 8 + 1 = 23. A
  // smaller buffer would make snprintf cut off the end of the text.
  char watermark[23];
  std::snprintf(watermark, sizeof watermark, "%013x-%08x", wall, 0u);
  return std::string(watermark) + "-" + device;
}

// Doesn't double quotes inside the text, so it suits only values without a single quote, such as
// the ids and HLCs here.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// An item insert that passes every guard in normal operation, with a spot
// for extra columns that break one of them.
std::string insert_item(const std::string& id, const std::string& stage,
                        const std::string& position, const std::string& extra_columns = "",
                        const std::string& extra_values = "") {
  // The extra strings are pasted right after born_device and its value, so each must begin with a
  // comma, as in ", sealed_at" with ", '2026-01-01T00:00:00Z'". The position is an SQL expression:
  // "NULL" for an idea, "'a0'" with its own quotes for a task. The stage fills born_stage as well,
  // as the trigger on new items demands.
  return "INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, "
         "born_device" +
         extra_columns + ") VALUES (" + quoted(id) + ", 'text', " + quoted(stage) +
         ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', " + position + ", " + quoted(stage) +
         ", " + quoted(kDevice) + extra_values + ")";
}

// The wall value and origin_seq must both be unused for this device. OP1 in SetUp holds 1 for
// each, so callers start at 2.
std::string tombstone_op(const std::string& op_id, const std::string& column, unsigned wall,
                         int origin_seq) {
  return "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (" +
         quoted(op_id) + ", " + quoted(hlc(wall)) + ", 'board_column', " + quoted(column) +
         ", 'tombstone', '{}', " + std::to_string(origin_seq) + ")";
}

// Authorises one change of a column's tombstone. In the sequences that succeed, from_hlc is the
// tombstone the column has now, and to_hlc equals both the HLC of the op and the value then
// written. The old value is passed as SQL because it is a bare NULL for a first tombstone and a
// quoted HLC later on.
std::string registry_row(const std::string& column, const std::string& op_id,
                         const std::string& from_hlc_sql, unsigned to_wall,
                         const std::string& mode) {
  return "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
         "VALUES (" +
         quoted(column) + ", " + quoted(op_id) + ", " + from_hlc_sql + ", " + quoted(hlc(to_wall)) +
         ", " + quoted(mode) + ")";
}

// Builds the HLC with the same helper and default device as the op and the registry row, so equal
// wall values give identical text in all three.
std::string set_tombstone(const std::string& column, unsigned wall) {
  return "UPDATE board_column SET tombstoned_at = " + quoted(hlc(wall)) +
         " WHERE id = " + quoted(column);
}

// A first tombstone of the custom column COL1, written by the protocol.
std::string tombstoned_col1(unsigned wall = 2) {
  // The id follows the wall value, OPT2 by default and OPT5 for 5. An op added after it needs
  // another id and an origin_seq above the 2 used here.
  const std::string op_id = "OPT" + std::to_string(wall);
  // The update comes last because its trigger looks for the registry row and the op. The three
  // statements are joined into one string so that a case can use the whole sequence as its setup.
  return tombstone_op(op_id, "COL1", wall, 2) + "; " +
         registry_row("COL1", op_id, "NULL", wall, "apply_min") + "; " +
         set_tombstone("COL1", wall);
}

// The fixture holds at least one row for each kind of write the guards watch. The cases can then
// aim a single statement at a known row, and the transaction in attempt puts everything back.
class SchemaGuards : public ::testing::Test {
 protected:
  // The rows are written with the guards active, so their order and the detours below follow the
  // guards' own rules.
  void SetUp() override {
    auto opened = db::open(dir_.file("space.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(opened).value();
    // Both time strings already contain their SQL quotes and are pasted without quoted().
    const std::string t = "'2026-01-01T00:00:00Z'";
    // The form with milliseconds has 24 characters. The column and comment rows use it, and the
    // schema refuses a comment whose time has only 23.
    const std::string t24 = "'2026-01-01T00:00:00.000Z'";
    // Must precede the items, since their insert trigger compares born_device with this row.
    run(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', " + quoted(kDevice) + ")");
    // An idea column demands a NULL position, whereas the task rows that follow must have a sort
    // key.
    run(conn, insert_item("idea_inbox", "inbox", "NULL"));
    run(conn, insert_item("idea_filed", "filed", "NULL"));
    run(conn, insert_item("task_todo", "todo", "'a0'"));
    run(conn, insert_item("task_done", "done", "'a0'"));
    // Inserted unsealed and sealed by the next statement, because a new item may not carry
    // sealed_at. It has to be in 'done', the only stage from which sealing is allowed.
    run(conn, insert_item("task_sealed", "done", "'a1'"));
    run(conn, "UPDATE items SET sealed_at = " + t + " WHERE id = 'task_sealed'");
    // Changing the content leaves a row in item_revisions. The case on immutable revisions needs
    // it: a row trigger doesn't fire for an UPDATE that matches no row, so on an empty table the
    // statement would succeed.
    run(conn, "UPDATE items SET content = 'edited' WHERE id = 'idea_inbox'");
    // A task column with system 0 and no items, so neither the guard for system columns nor the
    // one for non-empty columns stands in the way of its tombstone.
    run(conn,
        "INSERT INTO board_column (id, title, kind, system, position, created_at) "
        "VALUES ('COL1', 'Custom', 'task', 0, 'a6', " +
            t24 + ")");
    // The case on editing comments updates the table without a WHERE clause, so it needs this row
    // for its trigger to fire.
    run(conn, "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES (" +
                  quoted(kComment) + ", 'idea_inbox', 'hello', " + t24 + ", " + quoted(kDevice) +
                  ")");
    // Holds number 1, which the renumbering case moves to 2. The same image later gets a thumbnail
    // in the cascade test.
    run(conn,
        "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
        "VALUES ('IMG1', 'idea_inbox', 1, x'89504e47', 'image/png', " +
            t + ")");
    // Gives the two oplog guards a row to protect, and uses up wall value 1 and origin_seq 1 of
    // this device.
    run(conn,
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES ('OP1', " +
            quoted(hlc(1)) + ", 'item', 'idea_inbox', 'create', '{}', 1)");
  }

  // Runs setup and statement in a transaction that is rolled back, with or
  // without the replay flag; returns the statement's error text, or "" when
  // it succeeded.
  std::string attempt(const std::string& setup, const std::string& statement, bool replay) {
    // The transaction also covers schema changes, so a setup that drops a trigger has it back
    // after the ROLLBACK.
    run(conn, "BEGIN");
    // Runs before the flag is set, so the setup has to satisfy the guards in both modes and only
    // the statement under test profits from replay.
    if (!setup.empty()) run(conn, setup);
    // The existence of this row is what switches replay on. The rollback removes it, so the flag
    // can't leak into the next attempt.
    if (replay) run(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
    Status status = conn.exec(statement);
    run(conn, "ROLLBACK");
    return status.ok() ? std::string() : status.error().message;
  }

  // Members are destroyed in reverse order, so the connection closes before the directory is
  // removed.
  TempDir dir_;
  db::Connection conn;
};

// One write that a guard must refuse. The setup is empty when the rows of SetUp suffice; the guard
// name is a label for the failure output and isn't looked up in the schema.
struct GuardCase {
  const char* guard;
  std::string setup;
  std::string statement;
  // Compared as a whole, so a refusal by a different guard or by a plain constraint fails the
  // case.
  const char* message;
  // If true, the statement must succeed completely under replay, so it also has to satisfy the
  // table's checks and keys.
  bool exempt_under_replay;
};

TEST_F(SchemaGuards, EachGuardRefusesWithItsOwnMessageAndOnlyExemptOnesYieldToReplay) {
  const std::string t = "'2026-01-01T00:00:00Z'";
  const std::string t24 = "'2026-01-01T00:00:00.000Z'";
  // The setups clear other obstacles so that the intended guard answers. In the non-empty column
  // case the op and registry row are in order, and only the item in COL1 stands in the way. The
  // direction cases start from a valid tombstone: apply_min refuses going from 2 up to 3, and
  // epoch_rebase refuses going from 5 down to 3. The case without a device_id row first drops the
  // trigger that forbids deleting it.
  const GuardCase cases[] = {
      {"trg_item_no_insert_sealed", "", insert_item("new", "done", "'a2'", ", sealed_at", ", " + t),
       "新条目不能直接带归档标记", true},
      {"trg_item_born_stage_required", "",
       "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
       "VALUES ('new', 'x', 'inbox', " +
           t + ", " + t + ", 'filed', " + quoted(kDevice) + ")",
       "新条目必须如实记录出生态(born_stage = 插入时的 stage)", true},
      {"trg_item_born_stage_frozen", "",
       "UPDATE items SET born_stage = 'filed' WHERE id = 'idea_inbox'", "出生态是史实,不可修改",
       false},
      {"trg_item_no_delete_live_organized", "", "DELETE FROM items WHERE id = 'idea_filed'",
       "只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除", true},
      {"trg_item_seal_only_done (not done)", "",
       "UPDATE items SET sealed_at = " + t + " WHERE id = 'task_todo'",
       "只有「已完成」且不在回收站的任务可以归档", true},
      {"trg_item_seal_only_done (in the trash)",
       "UPDATE items SET archived_at = " + t + " WHERE id = 'task_done'",
       "UPDATE items SET sealed_at = " + t + " WHERE id = 'task_done'",
       "只有「已完成」且不在回收站的任务可以归档", true},
      {"trg_item_sealed_frozen", "",
       "UPDATE items SET content = 'changed' WHERE id = 'task_sealed'",
       "已归档的成就不可修改:请先取消归档", true},
      {"trg_item_sealed_no_delete", "", "DELETE FROM items WHERE id = 'task_sealed'",
       "已归档的成就不可删除:先「取消归档」回看板,再走回收站", true},
      {"trg_item_no_insert_done_at", "", insert_item("new", "done", "'a2'", ", done_at", ", " + t),
       "新条目不能直接带完成时间(done_at 由进入「已完成」时盖)", true},
      {"trg_item_born_device_required (another device)", "",
       "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
       "VALUES ('new', 'x', 'inbox', " +
           t + ", " + t + ", 'inbox', " + quoted(kOtherDevice) + ")",
       "新条目必须如实记录出生设备(born_device = 本机 device_id)", true},
      {"trg_item_born_device_required (no device_id row)",
       "DROP TRIGGER trg_sync_meta_device_id_no_delete; "
       "DELETE FROM sync_meta WHERE key = 'device_id'",
       insert_item("new", "inbox", "NULL"),
       "新条目必须如实记录出生设备(born_device = 本机 device_id)", true},
      {"trg_item_born_device_frozen", "",
       "UPDATE items SET born_device = " + quoted(kOtherDevice) + " WHERE id = 'idea_inbox'",
       "出生设备是史实,不可修改", false},
      {"trg_item_stage_kind_coupling_insert (task without position)", "",
       insert_item("new", "todo", "NULL"),
       "stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级", true},
      {"trg_item_stage_kind_coupling_insert (idea with due date)", "",
       insert_item("new", "inbox", "NULL", ", due_on", ", '2026-03-01'"),
       "stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级", true},
      {"trg_item_stage_kind_coupling_update (task loses position)", "",
       "UPDATE items SET position = NULL WHERE id = 'task_todo'",
       "stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级", true},
      {"trg_item_stage_kind_coupling_update (idea gains priority)", "",
       "UPDATE items SET priority = 2 WHERE id = 'idea_filed'",
       "stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级", true},
      {"trg_item_revision_immutable", "", "UPDATE item_revisions SET content = 'rewritten'",
       "历史版本不可修改(item_revisions 只追加)", false},
      {"trg_board_column_no_tombstone_nonempty",
       insert_item("task_col1", "COL1", "'a0'") + "; " + tombstone_op("OPT2", "COL1", 2, 2) + "; " +
           registry_row("COL1", "OPT2", "NULL", 2, "apply_min"),
       set_tombstone("COL1", 2), "该列还有未归档条目,请先移走再删除", true},
      {"trg_board_column_system_no_tombstone",
       tombstone_op("OPT2", "inbox", 2, 2) + "; " +
           registry_row("inbox", "OPT2", "NULL", 2, "apply_min"),
       set_tombstone("inbox", 2), "系统列不可删除", false},
      {"trg_board_column_birth_immutable (kind)", "",
       "UPDATE board_column SET kind = 'idea' WHERE id = 'COL1'", "kind/system 是出生字段,不可改写",
       false},
      {"trg_board_column_birth_immutable (system)", "",
       "UPDATE board_column SET system = 1 WHERE id = 'COL1'", "kind/system 是出生字段,不可改写",
       false},
      {"trg_board_column_tombstone_reject (no registry row)", tombstone_op("OPT2", "COL1", 2, 2),
       set_tombstone("COL1", 2), "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (reported before the system check)",
       tombstone_op("OPT2", "inbox", 2, 2), set_tombstone("inbox", 2),
       "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (registered op missing)",
       registry_row("COL1", "OPT2", "NULL", 2, "apply_min"), set_tombstone("COL1", 2),
       "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (op of another column)",
       tombstone_op("OPT2", "todo", 2, 2) + "; " +
           registry_row("COL1", "OPT2", "NULL", 2, "apply_min"),
       set_tombstone("COL1", 2), "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (back to NULL)", tombstoned_col1(),
       "UPDATE board_column SET tombstoned_at = NULL WHERE id = 'COL1'",
       "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (NULL to NULL)", "",
       "UPDATE board_column SET tombstoned_at = NULL WHERE id = 'COL1'",
       "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (apply_min upwards)",
       tombstoned_col1() + "; " + tombstone_op("OPT3", "COL1", 3, 3) + "; " +
           registry_row("COL1", "OPT3", quoted(hlc(2)), 3, "apply_min"),
       set_tombstone("COL1", 3), "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_tombstone_reject (epoch_rebase downwards)",
       tombstoned_col1(5) + "; " + tombstone_op("OPT3", "COL1", 3, 3) + "; " +
           registry_row("COL1", "OPT3", quoted(hlc(5)), 3, "epoch_rebase"),
       set_tombstone("COL1", 3), "列的墓碑只能由登记的 tombstone writer 改写", false},
      {"trg_board_column_no_delete", "", "DELETE FROM board_column WHERE id = 'COL1'",
       "列是史实,只可 tombstone 不可删行", false},
      {"trg_comment_born_device_required", "",
       "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
       "('01COMMENT00000000000000002', 'idea_inbox', 'x', " +
           t24 + ", " + quoted(kOtherDevice) + ")",
       "新留言必须如实记录出生设备(born_device = 本机 device_id)", true},
      {"trg_comment_immutable", "", "UPDATE item_comment SET content = 'edited'",
       "留言不可编辑(只增与删),行是史实", false},
      {"trg_item_image_immutable (renumbering)", "", "UPDATE item_image SET seq = 2",
       "item_image 只追加 / 删除,不可修改(换图请删旧加新;回放顺延仅改 seq)", true},
      {"trg_item_image_immutable (new bytes)", "", "UPDATE item_image SET data = x'00'",
       "item_image 只追加 / 删除,不可修改(换图请删旧加新;回放顺延仅改 seq)", false},
      {"trg_oplog_immutable", "", "UPDATE oplog SET payload = '{\"a\":1}'", "op 是史实,不可改写",
       false},
      {"trg_oplog_no_delete", "", "DELETE FROM oplog", "op 是史实,不可删除", false},
      {"trg_sync_meta_device_id_frozen", "",
       "UPDATE sync_meta SET value = " + quoted(kOtherDevice) + " WHERE key = 'device_id'",
       "设备身份不可改写", false},
      {"trg_sync_meta_device_id_no_delete", "", "DELETE FROM sync_meta WHERE key = 'device_id'",
       "设备身份不可删除", false},
  };

  // Each case runs twice from the same starting rows, as attempt rolls back in between.
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.guard);
    EXPECT_EQ(attempt(c.setup, c.statement, /*replay=*/false), c.message);
    // An exempt guard must let the write through without error. The others must give the same
    // message as before, which shows that replay doesn't lift them.
    EXPECT_EQ(attempt(c.setup, c.statement, /*replay=*/true),
              c.exempt_under_replay ? "" : c.message);
  }
}

// Takes COL1 through the tombstones 5, 3 and 9. Each step registers the value left by the one
// before as from_hlc, so the steps can't be reordered.
TEST_F(SchemaGuards, ColumnTombstoneFollowsTheRegistryProtocol) {
  // First tombstone of an empty task column: op, registry row, update.
  run(conn, tombstoned_col1(5));
  // The column stores the HLC text exactly as the op carries it, including the device part.
  EXPECT_EQ(rows(conn, "SELECT tombstoned_at FROM board_column WHERE id = 'COL1'"),
            std::vector<std::string>{hlc(5)});
  // Nothing in the test deletes the registry row, so the schema used it up with the update. One
  // registration therefore covers one change, and the next needs its own.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"), 0);

  // The same value again needs no authorisation.
  EXPECT_TRUE(conn.exec(set_tombstone("COL1", 5)));

  // apply_min: a smaller HLC wins.
  run(conn, tombstone_op("OPT3", "COL1", 3, 3));
  // The new op has wall value 3, below the current 5, so this mode permits the change.
  run(conn, registry_row("COL1", "OPT3", quoted(hlc(5)), 3, "apply_min"));
  EXPECT_TRUE(conn.exec(set_tombstone("COL1", 3)));

  // epoch_rebase: compaction moves it upwards.
  run(conn, tombstone_op("OPT9", "COL1", 9, 4));
  // Going from 3 to 9 is an increase, which apply_min would refuse. The op takes origin_seq 4
  // because 1 to 3 are used.
  run(conn, registry_row("COL1", "OPT9", quoted(hlc(3)), 9, "epoch_rebase"));
  EXPECT_TRUE(conn.exec(set_tombstone("COL1", 9)));
  EXPECT_EQ(rows(conn, "SELECT tombstoned_at FROM board_column WHERE id = 'COL1'"),
            std::vector<std::string>{hlc(9)});
  // The registrations of both later steps are gone as well, so the cleanup doesn't depend on the
  // mode.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"), 0);
}

TEST_F(SchemaGuards, EditHistoryKeepsOnlyRealChanges) {
  // Limited to task_todo because SetUp has already produced a revision of idea_inbox. Only the
  // length of archived_at is read, since its value is not fixed by the test.
  const std::string history =
      "SELECT content, length(archived_at) FROM item_revisions WHERE item_id = 'task_todo' "
      "ORDER BY revision_id";
  // The new content equals the text that insert_item wrote, so only updated_at differs and no
  // revision may appear.
  run(conn, "UPDATE items SET content = 'text', updated_at = 'later' WHERE id = 'task_todo'");
  EXPECT_TRUE(rows(conn, history).empty());
  run(conn, "UPDATE items SET content = 'new text' WHERE id = 'task_todo'");
  // The revision keeps the content from before the edit, not the new one. The helper joins the
  // columns with a bar, and 24 is the length of a time with milliseconds.
  EXPECT_EQ(rows(conn, history), std::vector<std::string>{"text|24"});
}

TEST_F(SchemaGuards, SealedTaskCanBeUnsealed) {
  // The freeze on sealed items has to let this one change pass, or a sealed task could never be
  // edited again.
  EXPECT_TRUE(conn.exec("UPDATE items SET sealed_at = NULL WHERE id = 'task_sealed'"));
  // The same update is refused in the guard cases while the task is sealed, so its success shows
  // that clearing sealed_at lifted the freeze.
  EXPECT_TRUE(conn.exec("UPDATE items SET content = 'changed' WHERE id = 'task_sealed'"));
}

TEST_F(SchemaGuards, DeletingATrashedItemTakesItsDependentsAlong) {
  // Adds the dependents that SetUp doesn't create; the revision, comment and image exist already.
  // The move to 'filed' matters because an idea still in 'inbox' may be deleted directly, and the
  // refusal below would not occur. The position can stay NULL since 'filed' is an idea column too.
  run(conn,
      "INSERT INTO topics (id, title, created_at, updated_at) VALUES ('T1', 'Topic', 'x', 'x');"
      "INSERT INTO item_topic (item_id, topic_id) VALUES ('idea_inbox', 'T1');"
      "INSERT INTO item_image_counter (item_id, last_seq) VALUES ('idea_inbox', 1);"
      "INSERT INTO item_image_thumb (image_id, spec, data, created_at) "
      "VALUES ('IMG1', 'w256', x'01', 'x');"
      "UPDATE items SET stage = 'filed' WHERE id = 'idea_inbox';");
  EXPECT_EQ(conn.exec("DELETE FROM items WHERE id = 'idea_inbox'").error().message,
            "只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除");

  // Setting archived_at is what puts the item in the trash, and it is the only difference between
  // the refused delete above and the accepted one below.
  run(conn, "UPDATE items SET archived_at = 'now' WHERE id = 'idea_inbox'");
  // Fatal on failure, because the counts below say nothing if the item is still there.
  ASSERT_TRUE(conn.exec("DELETE FROM items WHERE id = 'idea_inbox'"));
  // Whole tables can be counted because their rows all belong to idea_inbox. The thumbnail refers
  // to the image and not to the item, so its removal shows that the cascade reaches a second
  // level.
  for (const char* table : {"item_revisions", "item_topic", "item_comment", "item_image",
                            "item_image_counter", "item_image_thumb"}) {
    EXPECT_EQ(query_int(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Only the link in item_topic goes with the item; the topic stays, as other items may share it.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM topics"), 1);
}

}  // namespace
}  // namespace quorvel::testing
