/*
 * Checks the audits that compare the board's columns with what the schema and the op log say they
 * should be: the seed columns' fixed values, the empty tombstone registry, and the agreement of
 * rows and log. A test opens a fresh TestSpace, often gives it a history through the column
 * operations, then damages it with raw SQL or with ops that are logged but not applied. The audits
 * only read, and stop at the first thing wrong, so each case compares one exact message. Rows and
 * log must be changed separately here, because the ordinary operations change both together.
 */
#include "board/audits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/bug.h"
#include "board/columns.h"
#include "board/gate_fixture.h"
#include "oplog/append.h"
#include "task/task_fixture.h"

namespace quorvel::board {
namespace {

using board_testing::idle_facts;
using task_testing::error_of;
using task_testing::must;
using task_testing::must_ok;
using task_testing::TestSpace;

// The text error_of gives for a success, so passing and failing cases can share one comparison.
constexpr char kPassed[] = "<succeeded>";

// An op of this device with any payload, as if an older or foreign build
// had written it.
void log_op(TestSpace& space, const std::string& entity_id, const std::string& kind,
            const nlohmann::json& payload) {
  // Only the log grows. The column's row is not touched, and this gap between the two is what
  // several cases below rely on.
  must(oplog::append_returning(space.conn, space.clock, "board_column", entity_id, kind, payload));
}

void set_field_op(TestSpace& space, const std::string& id, const std::string& field,
                  const nlohmann::json& value) {
  log_op(space, id, "set_field", {{"field", field}, {"value", value}});
}

// The user's own history through the column operations: `todo` renamed and
// moved, `doing` deleted, a custom column created, renamed and moved.
std::string with_history(TestSpace& space) {
  must_ok(rename_column(space.conn, space.clock, "todo", "要做", idle_facts()));
  must_ok(reorder_column(space.conn, space.clock, "todo", "done", std::nullopt, idle_facts()));
  must_ok(delete_column(space.conn, space.clock, "doing", idle_facts()));
  const std::string id = must(create_column(space.conn, space.clock, "评审", idle_facts()));
  must_ok(rename_column(space.conn, space.clock, id, "复核", idle_facts()));
  must_ok(reorder_column(space.conn, space.clock, id, "filed", "todo", idle_facts()));
  return id;
}

// Gives the first failure in this order, or kPassed. The empty prefix selects the connection's own
// tables, and the last argument is the name that the messages show.
std::string all_audits(TestSpace& space) {
  for (const Status& status :
       {audit_seed_columns(space.conn), audit_tombstone_apply_empty(space.conn),
        audit_board_column_semantics(space.conn, "", "本库")}) {
    if (!status.ok()) return status.error().message;
  }
  return kPassed;
}

TEST(BoardAuditsTest, FreshSpaceAndOrdinaryHistoryPass) {
  TestSpace space;
  EXPECT_EQ(all_audits(space), kPassed);
  // The second pass shows that renames, moves and a deletion made through the operations leave
  // nothing for an audit to object to.
  with_history(space);
  EXPECT_EQ(all_audits(space), kPassed);
}

TEST(SeedAuditTest, NamesTheFirstDamagedField) {
  // Title and tombstone are fixed for the system columns inbox and filed, but belong to the user
  // in a task seed, so the first two cases pass. Several cases first drop the trigger that would
  // reject the damage, since the audit has to find it without that help. The last one damages
  // filed before inbox and still expects inbox, so the order of checking is fixed and does not
  // follow the updates.
  const struct {
    const char* what;
    const char* damage;
    const char* message;
  } cases[] = {
      {"a task seed's title is user data",
       "UPDATE board_column SET title = '别的' WHERE id = 'doing'", kPassed},
      {"a task seed's tombstone is user data",
       "DROP TRIGGER trg_board_column_tombstone_reject;"
       "UPDATE board_column SET tombstoned_at = printf('%049d', 0) WHERE id = 'confirming'",
       kPassed},
      {"system title", "UPDATE board_column SET title = '收件箱' WHERE id = 'inbox'",
       "系统列「inbox」的 title 是「收件箱」,应为「未归类」(系统列不可改名)"},
      {"system position", "UPDATE board_column SET position = 'a9' WHERE id = 'filed'",
       "系统列「filed」的 position 是「a9」,应为「a1」(系统列不可排序)"},
      {"system tombstone",
       "DROP TRIGGER trg_board_column_tombstone_reject;"
       "DROP TRIGGER trg_board_column_system_no_tombstone;"
       "UPDATE board_column SET tombstoned_at = printf('%049d', 0) WHERE id = 'filed'",
       "系统列「filed」带着墓碑标记——系统列不可删除"},
      {"kind", "DROP TRIGGER trg_board_column_birth_immutable;"
               "UPDATE board_column SET kind = 'idea', system = 1 WHERE id = 'done'",
       "种子列「done」的 kind 是「idea」,应为「task」(出生字段被改写)"},
      {"system flag", "DROP TRIGGER trg_board_column_birth_immutable;"
                      "UPDATE board_column SET system = 1 WHERE id = 'todo'",
       "种子列「todo」的 system 是 1,应为 0(出生字段被改写)"},
      {"created_at", "UPDATE board_column SET created_at = '2026-08-24T00:00:00Z' WHERE id = 'todo'",
       "种子列「todo」的 created_at 是「2026-08-24T00:00:00Z」,应为「2026-08-24T00:00:00.000Z」"
       "(它是迁移里写死的 canonical 字面量,漂了 = 两端会分叉)"},
      {"missing row", "DROP TRIGGER trg_board_column_no_delete;"
                      "DELETE FROM board_column WHERE id = 'confirming'",
       "种子列「confirming」读不到(Query returned no rows)——库结构残缺,整体拒"},
      {"table order decides", "UPDATE board_column SET title = 'x' WHERE id = 'filed';"
                              "UPDATE board_column SET title = 'y' WHERE id = 'inbox'",
       "系统列「inbox」的 title 是「y」,应为「未归类」(系统列不可改名)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new space for each case, because dropped triggers and changed rows would carry over into
    // the next one.
    TestSpace space;
    testing::must_exec(space.conn, c.damage);
    EXPECT_EQ(error_of(audit_seed_columns(space.conn)), c.message);
  }
}

TEST(TombstoneRegistryAuditTest, LeftoverRowIsNamedWithItsCount) {
  TestSpace space;
  // The row is inserted directly and no tombstone update follows that would consume it, so it
  // stays and is counted.
  testing::must_exec(space.conn,
                     "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, "
                     "to_hlc, mode) VALUES ('doing', 'OP', NULL, printf('%049d', 1), 'apply_min')");
  EXPECT_EQ(error_of(audit_tombstone_apply_empty(space.conn)),
            "墓碑授权表残留 1 行(常态恒空)——有路径绕过了 trg_board_column_tombstone_consume,整体拒;"
            "⛔ 别直接删了事,先查那条路径");
}

TEST(SemanticsAuditTest, NamesTheFirstFailingCheck) {
  const struct {
    const char* what;
    // Gets the id of the custom column made by with_history; the cases that damage a built-in
    // column ignore it.
    std::function<void(TestSpace&, const std::string&)> damage;
    std::string message;  // "{id}" stands for the custom column's id
  } cases[] = {
      {"set_field of a field outside the vocabulary",
       [](TestSpace& s, const std::string&) { set_field_op(s, "todo", "kind", "idea"); },
       "看板列语义审计(本库):1 条 board_column op 词汇非法(只认 create/set_field/tombstone,且 "
       "set_field 只改 title|position),整体回滚"},
      {"a field name that only starts with title",
       [](TestSpace& s, const std::string&) {
         // The length of 7 counts title, the NUL and x. Without it the string would end at the NUL
         // and the op would name the valid field title. A check that cuts the text there would
         // accept it too.
         set_field_op(s, "todo", std::string("title\0x", 7), "要做");
       },
       "看板列语义审计(本库):1 条 board_column op 词汇非法(只认 create/set_field/tombstone,且 "
       "set_field 只改 title|position),整体回滚"},
      {"an op on a system column, row unchanged",
       [](TestSpace& s, const std::string&) { set_field_op(s, "filed", "title", "已归类"); },
       "看板列语义审计(本库):1 条 op 打在系统列(灵感两列)身上——它们不可改名、不可删、不可改 "
       "kind(不变量 2),整体回滚"},
      {"a create op of a task seed",
       [](TestSpace& s, const std::string&) { log_op(s, "confirming", "create", {{"title", "待确认"}}); },
       "看板列语义审计(本库):1 条内置列的 create op——六个种子是 schema 提供的,永无 "
       "create(§7.1a),整体回滚"},
      {"a created column without its row",
       [](TestSpace& s, const std::string&) {
         // Only the log knows this id, so the create op has no row to go with it.
         log_op(s, "01J00000000000000000000000", "create", {{"title", "幽灵"}});
       },
       "看板列语义审计(本库):1 个有 create op 的列没有行——列行永不物理删除(不变量 5),整体回滚"},
      {"a custom title off its log",
       [](TestSpace& s, const std::string& id) {
         // The log's last title for this column is 复核, so the row now contradicts it.
         must(s.conn.execute("UPDATE board_column SET title = '私改' WHERE id = ?1", id));
       },
       "看板列语义审计(本库):1 个用户列的 title 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚"},
      {"a custom position off its log",
       [](TestSpace& s, const std::string& id) {
         must(s.conn.execute("UPDATE board_column SET position = 'z' WHERE id = ?1", id));
       },
       "看板列语义审计(本库):1 个用户列的 position 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚"},
      {"a task seed renamed without an op",
       [](TestSpace& s, const std::string&) {
         // No op names this column, so the audit falls back on the seed title.
         testing::must_exec(s.conn, "UPDATE board_column SET title = '私改' WHERE id = 'confirming'");
       },
       "看板列语义审计(本库):内置列「confirming」的 title 是 Some(\"私改\"),按自身日志应为「待确认」"
       "(状态与日志矛盾),整体回滚"},
      {"a task seed off its last logged title",
       [](TestSpace& s, const std::string&) {
         // The quotes show how the message prints the row's title: escaped inside Some(...), while
         // the logged title stands plain.
         testing::must_exec(s.conn, "UPDATE board_column SET title = '要 \"做\"' WHERE id = 'todo'");
       },
       "看板列语义审计(本库):内置列「todo」的 title 是 Some(\"要 \\\"做\\\"\"),按自身日志应为「要做」"
       "(状态与日志矛盾),整体回滚"},
      {"a task seed whose winning title is null",
       [](TestSpace& s, const std::string&) {
         testing::must_exec(s.conn, "UPDATE board_column SET title = '私改' WHERE id = 'confirming'");
         // The row is off as well, but the null is reported: a winner that the protocol doesn't
         // allow is found before row and log are compared.
         set_field_op(s, "confirming", "title", nullptr);
       },
       "看板列语义审计(本库):内置列「confirming」的 title 赢家是 null——协议不接受(排序键永不清、标题不可为空),"
       "整体回滚"},
      {"a tombstone off the smallest tombstone HLC",
       [](TestSpace& s, const std::string&) {
         // A concurrent delete with an earlier HLC, stored without applying it.
         must_ok(oplog::append_remote(s.conn, "01J00000000000000000000001",
                                      "0000000000001-00000000-01HZZZZZZZZZZZZZZZZZZZZZZA",
                                      "board_column", "doing", "tombstone", nlohmann::json::object(),
                                      1));
       },
       "看板列语义审计(本库):1 个列的墓碑标记 ≠ 自身日志里最小的那枚tombstone HLC(确定性 min "
       "被破坏,两端会分叉),整体回滚"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    const std::string id = with_history(space);
    // Passing here proves that the failure below comes from the damage and not from the history.
    ASSERT_EQ(all_audits(space), kPassed);
    c.damage(space, id);
    EXPECT_EQ(error_of(audit_board_column_semantics(space.conn, "", "本库")), c.message);
  }
}

// The log holds U+0000 escaped, and SQLite's json_extract cuts a text at
// that escape: the audits must compare whole texts.
const std::string kNulTitle("笔记\0z", 8);
// Explicit lengths keep what follows the NUL: 3 bytes here, and 8 above for two characters of 3
// bytes each, the NUL and z.
const std::string kNulSeedTitle("a\0b", 3);

// Covers creation, renaming and deletion, for custom columns and for seeds. Every step goes
// through the ordinary operations, so row and log hold the same title and any complaint would come
// from comparing shortened text.
TEST(SemanticsAuditTest, TitlesHoldingANulAgreeWithTheirLog) {
  const struct {
    const char* what;
    std::function<void(TestSpace&)> history;
  } cases[] = {
      {"a custom column created with it",
       [](TestSpace& s) { must(create_column(s.conn, s.clock, kNulTitle, idle_facts())); }},
      {"a custom column created with it, then deleted",
       [](TestSpace& s) {
         const std::string id = must(create_column(s.conn, s.clock, kNulTitle, idle_facts()));
         // A deleted column keeps its row, so its title is still compared with the log.
         must_ok(delete_column(s.conn, s.clock, id, idle_facts()));
       }},
      {"a custom column renamed to it",
       [](TestSpace& s) {
         const std::string id = must(create_column(s.conn, s.clock, "评审", idle_facts()));
         must_ok(rename_column(s.conn, s.clock, id, kNulTitle, idle_facts()));
       }},
      {"a task seed renamed to it",
       [](TestSpace& s) {
         must_ok(rename_column(s.conn, s.clock, "todo", kNulSeedTitle, idle_facts()));
       }},
      {"a task seed renamed to it, then deleted",
       [](TestSpace& s) {
         must_ok(rename_column(s.conn, s.clock, "doing", kNulSeedTitle, idle_facts()));
         must_ok(delete_column(s.conn, s.clock, "doing", idle_facts()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    c.history(space);
    EXPECT_EQ(all_audits(space), kPassed);
  }
}

// The counterpart of the test above: 笔记 NUL z against 笔记 NUL y. Cut at the NUL, both would read 笔记
// and the damage would pass unseen.
TEST(SemanticsAuditTest, TitlesThatDifferOnlyAfterANulAreStillOffTheirLog) {
  const struct {
    const char* what;
    std::function<std::string(TestSpace&)> history;  // the column to damage
    std::string damaged;
    // The seed's message shows the row's title with the NUL escaped but the logged title with a
    // real NUL byte. That byte is added as a single character, since a literal converted to a
    // string would end there.
    std::string message;
  } cases[] = {
      {"a custom column",
       [](TestSpace& s) { return must(create_column(s.conn, s.clock, kNulTitle, idle_facts())); },
       std::string("笔记\0y", 8),
       "看板列语义审计(本库):1 个用户列的 title 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚"},
      {"a task seed",
       [](TestSpace& s) {
         must_ok(rename_column(s.conn, s.clock, "todo", kNulSeedTitle, idle_facts()));
         return std::string("todo");
       },
       std::string("a\0c", 3),
       std::string("看板列语义审计(本库):内置列「todo」的 title 是 Some(\"a\\0c\"),按自身日志应为「a") +
           '\0' + "b」(状态与日志矛盾),整体回滚"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSpace space;
    const std::string id = c.history(space);
    ASSERT_EQ(all_audits(space), kPassed);
    // The title is bound as a parameter, because SQLite stops reading the statement text at a NUL.
    must(space.conn.execute("UPDATE board_column SET title = ?2 WHERE id = ?1", id, c.damaged));
    EXPECT_EQ(error_of(audit_board_column_semantics(space.conn, "", "本库")), c.message);
  }
}

TEST(SemanticsAuditTest, ReadsTheAttachedDatabaseUnderItsPrefix) {
  TestSpace mine;
  TestSpace snapshot;
  testing::must_exec(snapshot.conn, "UPDATE board_column SET title = '私改' WHERE id = 'doing'");
  // Closed before the attach, so that mine is then the only connection of the test that has this
  // database open.
  ASSERT_TRUE(snapshot.conn.close().ok());
  must(mine.conn.execute("ATTACH DATABASE ?1 AS boot", snapshot.path));

  // Both calls use one connection. The prefix alone decides whose rows and ops are read, so the
  // damage in the snapshot must not show up under the empty prefix.
  EXPECT_EQ(error_of(audit_board_column_semantics(mine.conn, "", "本机")), kPassed);
  EXPECT_EQ(error_of(audit_board_column_semantics(mine.conn, "boot.", "快照")),
            "看板列语义审计(快照):内置列「doing」的 title 是 Some(\"私改\"),按自身日志应为「进行中」"
            "(状态与日志矛盾),整体回滚");
}

// A schema name can't be bound as a parameter, so the prefix has to become part of the SQL text.
// It must be empty or a plain name followed by a dot: the first call lacks the dot, the second
// ends in one but holds other characters before it. A wrong prefix is the caller's mistake, not a
// state of the data, so it throws instead of returning a Status.
TEST(SemanticsAuditTest, PrefixThatIsNotANameIsABug) {
  TestSpace space;
  EXPECT_THROW((void)audit_board_column_semantics(space.conn, "boot", "快照"), Bug);
  EXPECT_THROW((void)audit_board_column_semantics(space.conn, "x; DROP TABLE items; --.", "快照"),
               Bug);
}

}  // namespace
}  // namespace quorvel::board
