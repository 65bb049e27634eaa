/*
 * Runs the board column operations against a real test database and checks the stored row, the op
 * log and the exact refusal text. Tests that need a database build their own TestSpace, whose op
 * log starts empty, so small absolute op counts can be asserted. Outside the gate tests the spaces
 * have no account and get idle_facts(), which keeps the gate in its local state and leaves the
 * column rules alone to decide. The gate tests at the end join an account and vary the facts, to
 * show that the gate check, its latch and the column change stand or fall together.
 */
#include "board/columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/gate/gate.h"
#include "board/gate_fixture.h"
#include "clock/ulid.h"
#include "sync/transport/common/config.h"
#include "task/task_fixture.h"

namespace quorvel::board {
namespace {

using board_testing::idle_facts;
using task_testing::CardSeed;
using task_testing::must;
using task_testing::must_ok;
using task_testing::TestSpace;

// The pointer leads into the caller's vector and lasts only as long as that vector stays alive and
// unchanged. An unknown id gives null, so callers that dereference at once rely on the id being
// listed.
const BoardColumnRow* find_row(const std::vector<BoardColumnRow>& rows, const std::string& id) {
  for (const BoardColumnRow& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// A column name can't be a bound parameter, so `name` becomes part of the SQL text and has to be a
// literal from the test; the id is bound. A null value comes back as the text "NULL".
std::string column_field(TestSpace& space, const std::string& id, const std::string& name) {
  auto row = must(space.conn.query_row("SELECT " + name + " FROM board_column WHERE id = ?1", id));
  return row.column_is_null(0) ? "NULL" : row.column_text(0);
}

// Earlier steps of a test may have logged ops too, so a test with such steps compares against a
// count taken beforehand.
size_t op_count(TestSpace& space) { return testing::ops(space.conn).size(); }

TEST(ListColumnsTest, FreshSpaceListsTheSixSeedsWithTheirFacts) {
  TestSpace space;
  task_testing::seed_card(space, CardSeed{.id = "T1", .stage = "doing"});
  // `doing` now holds two cards, but this one is archived, so the expected live count is 1. That
  // live card doesn't make the column undeletable in the listing: the flag is about the column
  // itself, and delete_column checks the items separately.
  task_testing::seed_card(space, CardSeed{.id = "T2", .stage = "doing", .position = "a1",
                                          .archived_at = "2026-09-02T00:00:00Z"});
  task_testing::seed_card(space, task_testing::idea("I1"));

  const auto rows = must(list_columns(space.conn));
  // id, title, kind, system, position, tombstoned, title overridden, live items, deletable
  const std::vector<BoardColumnRow> expected = {
      {"inbox", "未归类", "idea", true, "a0", false, false, 1, false},
      {"filed", "已归类", "idea", true, "a1", false, false, 0, false},
      {"todo", "待办", "task", false, "a2", false, false, 0, false},
      {"doing", "进行中", "task", false, "a3", false, false, 1, true},
      {"confirming", "待确认", "task", false, "a4", false, false, 0, true},
      {"done", "已完成", "task", false, "a5", false, false, 0, false},
  };
  EXPECT_EQ(rows, expected);
}

TEST(ListColumnsTest, OrdersByPositionThenIdAndKeepsDeletedColumns) {
  TestSpace space;
  // ZCOL goes in before YCOL with the same key, so falling back on insertion order would give the
  // wrong result.
  task_testing::seed_column(space, "ZCOL", "a6", false);
  task_testing::seed_column(space, "YCOL", "a6", true);  // equal key: the id decides
  // Writing the title directly, without rename_column, shows that the override flag follows from
  // the stored title and not from a rename having taken place.
  must(space.conn.execute("UPDATE board_column SET title = '待办事项' WHERE id = 'todo'"));

  const auto rows = must(list_columns(space.conn));
  // Six seeds plus two custom columns. The assertion stops the test before rows[6] and rows[7]
  // could be read out of range.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[6].id, "YCOL");
  EXPECT_TRUE(rows[6].tombstoned);
  EXPECT_TRUE(rows[6].deletable);  // the reason ignores the tombstone
  EXPECT_EQ(rows[7].id, "ZCOL");
  EXPECT_TRUE(rows[7].title_overridden);  // every custom column
  EXPECT_TRUE(find_row(rows, "todo")->title_overridden);
  EXPECT_FALSE(find_row(rows, "doing")->title_overridden);
}

// Both the id and the title must match a seed exactly: a trailing space or an upper-case id is
// enough to count as overridden. An id that belongs to no seed has no seed title to equal, so even
// a seed's own text counts as overridden there.
TEST(TitleIsOverriddenTest, ComparesSeedsByteForByte) {
  EXPECT_FALSE(title_is_overridden("todo", "待办"));
  EXPECT_TRUE(title_is_overridden("todo", "待办 "));
  EXPECT_TRUE(title_is_overridden("TODO", "待办"));
  EXPECT_TRUE(title_is_overridden("01J00000000000000000000000", "待办"));
}

TEST(CreateColumnTest, TrimsStoresAndLogsOneBirthOp) {
  TestSpace space;
  // Trimming has to know the ideographic space U+3000 as well. With ASCII blanks alone, the
  // leading space would go and U+3000 would stay in the title.
  const std::string id = must(create_column(space.conn, space.clock, " \u3000评审\t", idle_facts()));
  EXPECT_TRUE(clock::is_canonical_ulid(id));
  EXPECT_EQ(column_field(space, id, "title"), "评审");
  EXPECT_EQ(column_field(space, id, "kind"), "task");
  EXPECT_EQ(column_field(space, id, "system"), "0");
  // The seeds occupy a0 to a5, so the next key at the end is a6.
  EXPECT_EQ(column_field(space, id, "position"), "a6");
  EXPECT_EQ(column_field(space, id, "created_at").size(), 24u);

  const auto ops = testing::ops(space.conn);
  // One create op carries title and position together; a separate set_field op for either would
  // break this count.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity, "board_column");
  EXPECT_EQ(ops[0].entity_id, id);
  EXPECT_EQ(ops[0].kind, "create");
  EXPECT_EQ(ops[0].payload()["title"], "评审");
  EXPECT_EQ(ops[0].payload()["position"], "a6");
}

TEST(CreateColumnTest, TakesAKeyAfterTheLargestEvenWhenThatColumnIsDeleted) {
  TestSpace space;
  // The deleted column holds the largest key. If it were skipped, the new column would get a6,
  // which sorts before b00, and the two would change places in a listing that keeps deleted
  // columns.
  task_testing::seed_column(space, "GONE", "b00", true);
  const std::string id = must(create_column(space.conn, space.clock, "新列", idle_facts()));
  EXPECT_GT(column_field(space, id, "position"), "b00");
}

TEST(CreateColumnTest, TitleChecks) {
  TestSpace space;
  // Exactly the limit, counted in bytes. One more byte gives the refused 204801, while the last
  // case passes in 204802 bytes and is accepted because trimming removes two.
  const std::string longest(204'800, 'x');
  EXPECT_REFUSED_UNCHANGED(space, create_column(space.conn, space.clock, " \t\u3000", idle_facts()),
                           "列名不能为空");
  EXPECT_REFUSED_UNCHANGED(
      space, create_column(space.conn, space.clock, longest + "y", idle_facts()),
      "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
  // The limit counts the trimmed title.
  const std::string id = must(create_column(space.conn, space.clock, " " + longest + " ", idle_facts()));
  EXPECT_EQ(column_field(space, id, "title").size(), 204'800u);
}

TEST(RenameColumnTest, RenamesTaskSeedsAndCustomColumnsWithOneOpEach) {
  TestSpace space;
  // The op must carry the trimmed title, the same text as the row, or a reader of the log would
  // end up with a different name.
  must_ok(rename_column(space.conn, space.clock, "doing", "  在做 ", idle_facts()));
  EXPECT_EQ(column_field(space, "doing", "title"), "在做");
  // An unchanged title is written and logged all the same.
  must_ok(rename_column(space.conn, space.clock, "doing", "在做", idle_facts()));
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                R"(board_column doing set_field {"field":"title","value":"在做"})",
                R"(board_column doing set_field {"field":"title","value":"在做"})"}));
}

TEST(RenameColumnTest, Refusals) {
  TestSpace space;
  task_testing::seed_column(space, "GONE", "a6", true);
  // Each row breaks a single rule, so the expected message doesn't depend on the order of the
  // checks. The cases can share one space because a refusal leaves it as it was.
  const struct {
    const char* what;
    const char* id;
    const char* title;
    const char* message;
  } cases[] = {
      {"system column", "inbox", "收件箱", "「inbox」是系统列(灵感),不可改名"},
      {"deleted column", "GONE", "复活", "这一列已删除,不可改名(已删的列是只读的)"},
      {"no such column", "NOPE", "名字", "列不存在:NOPE"},
      {"blank title", "doing", "   ", "列名不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_REFUSED_UNCHANGED(space, rename_column(space.conn, space.clock, c.id, c.title, idle_facts()),
                             c.message);
  }
}

TEST(ReorderColumnTest, MovesBetweenNeighboursWithOneOp) {
  TestSpace space;
  // `done` between `todo` (a2) and `doing` (a3).
  must_ok(reorder_column(space.conn, space.clock, "done", "todo", "doing", idle_facts()));
  // The key is read back instead of being spelled out: the test demands a place strictly between
  // a2 and a3, not a particular key. The op is then compared with this same value, which ties the
  // log to the row.
  const std::string key = column_field(space, "done", "position");
  EXPECT_GT(key, "a2");
  EXPECT_LT(key, "a3");
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(board_column done set_field {"field":"position","value":")" +
                                      key + R"("})"}));
  // To the end: after the last key, idea seeds and deleted columns count.
  must_ok(reorder_column(space.conn, space.clock, "todo", "confirming", std::nullopt, idle_facts()));
  // `done` has already moved below a3, so `confirming` at a4 holds the largest key, and a missing
  // next neighbour means the open end after it.
  EXPECT_GT(column_field(space, "todo", "position"), "a4");
}

TEST(ReorderColumnTest, Refusals) {
  TestSpace space;
  task_testing::seed_column(space, "GONE", "a6", true);
  // Neighbours are given as ids and looked up, so one that no longer exists is refused and not
  // taken for an open end. In the last row `done` (a5) comes before `doing` (a3), and no key lies
  // between them in that order.
  const struct {
    const char* what;
    const char* id;
    std::optional<std::string_view> previous;
    std::optional<std::string_view> next;
    const char* message;
  } cases[] = {
      {"deleted column", "GONE", "todo", std::nullopt, "这一列已删除,不可排序(已删的列是只读的)"},
      {"system column", "filed", std::nullopt, "inbox", "「filed」是系统列(灵感),不可排序"},
      {"previous gone", "doing", "NOPE", "done", "前一个的列已不存在,已忽略本次排序,请重试"},
      {"next gone", "doing", "todo", "NOPE", "后一个的列已不存在,已忽略本次排序,请重试"},
      {"neighbours out of order", "todo", "done", "doing",
       "排序键无中间可插:要求 a < b,收到 a=\"a5\" b=\"a3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_REFUSED_UNCHANGED(
        space, reorder_column(space.conn, space.clock, c.id, c.previous, c.next, idle_facts()),
        c.message);
  }
}

TEST(DeleteColumnTest, TombstoneEqualsItsOpAndTheRegistryEmpties) {
  TestSpace space;
  const std::string id = must(create_column(space.conn, space.clock, "评审", idle_facts()));
  task_testing::seed_card(space, CardSeed{.id = "T1", .stage = id});
  EXPECT_REFUSED_UNCHANGED(space, delete_column(space.conn, space.clock, id, idle_facts()),
                           "该列还有 1 个未归档条目,请先移走再删除");

  // Items in the recycle bin don't hold the column back.
  must(space.conn.execute("UPDATE items SET archived_at = '2026-09-03T00:00:00Z' WHERE id = 'T1'"));
  // create_column has already logged its op, so the delete is measured against this baseline and
  // must add exactly one.
  const size_t before = op_count(space);
  must_ok(delete_column(space.conn, space.clock, id, idle_facts()));

  const auto ops = testing::ops(space.conn);
  ASSERT_EQ(ops.size(), before + 1);
  EXPECT_EQ(ops.back().entity, "board_column");
  EXPECT_EQ(ops.back().entity_id, id);
  EXPECT_EQ(ops.back().kind, "tombstone");
  EXPECT_EQ(ops.back().payload_text, "{}");
  // The row stores the op's own HLC stamp, not a second clock reading, so the state and the log
  // agree on when the column went.
  EXPECT_EQ(column_field(space, id, "tombstoned_at"), ops.back().hlc);
  EXPECT_EQ(task_testing::count_rows(space, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"), 0);
  const auto rows = must(list_columns(space.conn));
  ASSERT_NE(find_row(rows, id), nullptr);
  EXPECT_TRUE(find_row(rows, id)->tombstoned);

  // Deleting twice is refused, not quietly accepted, so a repeated call can't log a second
  // tombstone.
  EXPECT_REFUSED_UNCHANGED(space, delete_column(space.conn, space.clock, id, idle_facts()),
                           "这一列已经删除了:" + id);
}

TEST(DeleteColumnTest, Refusals) {
  TestSpace space;
  const struct {
    const char* id;
    const char* message;
  } cases[] = {
      {"todo", "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名"},
      {"done", "这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名"},
      {"filed", "「filed」是系统列(灵感),不可删除"},
      {"NOPE", "列不存在:NOPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_REFUSED_UNCHANGED(space, delete_column(space.conn, space.clock, c.id, idle_facts()),
                             c.message);
  }
}

TEST(DeleteColumnTest, TaskSeedsOtherThanTodoAndDoneCanGo) {
  TestSpace space;
  must_ok(delete_column(space.conn, space.clock, "confirming", idle_facts()));
  // The length is that of an HLC stamp, longer than the 24 characters of created_at.
  EXPECT_EQ(column_field(space, "confirming", "tombstoned_at").size(), 49u);
}

// Each operation asks the gate first; a refusal writes nothing, the latch
// included, and a verdict that opens the gate writes the latch with the change.
TEST(ColumnGateTest, EveryOperationAsksTheGate) {
  const struct {
    const char* what;
    std::function<Status(TestSpace&, const gate::RuntimeFacts&)> run;
  } operations[] = {
      {"create", [](TestSpace& s, const gate::RuntimeFacts& f) {
         // create_column yields an id on success while the others yield a bare Status. Dropping
         // the id lets all four share one signature.
         auto made = create_column(s.conn, s.clock, "新列", f);
         return made.ok() ? Status{} : Status{made.error()};
       }},
      {"rename", [](TestSpace& s, const gate::RuntimeFacts& f) {
         return rename_column(s.conn, s.clock, "doing", "在做", f);
       }},
      {"reorder", [](TestSpace& s, const gate::RuntimeFacts& f) {
         return reorder_column(s.conn, s.clock, "doing", std::nullopt, "todo", f);
       }},
      {"delete", [](TestSpace& s, const gate::RuntimeFacts& f) {
         return delete_column(s.conn, s.clock, "confirming", f);
       }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.what);
    // Each operation needs a new space, because the success at the end leaves a latch that would
    // let the next operation through with unready peers. For the same reason both refusals come
    // before the success.
    TestSpace space;
    board_testing::join_account(space);
    EXPECT_REFUSED_UNCHANGED(space, op.run(space, board_testing::unready_facts()),
                             std::string(gate::PEERS_NOT_READY_TEXT));
    EXPECT_REFUSED_UNCHANGED(space, op.run(space, gate::RuntimeFacts{.config_transition = true}),
                             std::string(gate::CONFIG_TRANSITION_TEXT));

    must_ok(op.run(space, board_testing::ready_facts()));
    EXPECT_EQ(*must(sync::transport::meta_get(space.conn, gate::LATCH_KEY)),
              std::string("board_columns_v1 ") + board_testing::kAccount);
    // The latch is stored without an op of its own, and the two refused attempts left none behind,
    // so the change itself is the single entry.
    EXPECT_EQ(op_count(space), 1u);
  }
}

// The gate's write and the column change have to share one transaction. Otherwise an operation
// that changed nothing would still leave the account open for good.
TEST(ColumnGateTest, LatchRollsBackWithARefusedOperation) {
  TestSpace space;
  board_testing::join_account(space);
  // The gate opens (and writes the latch), then the delete is refused.
  EXPECT_REFUSED_UNCHANGED(space, delete_column(space.conn, space.clock, "todo",
                                                board_testing::ready_facts()),
                           "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名");
  EXPECT_FALSE(must(sync::transport::meta_get(space.conn, gate::LATCH_KEY)).has_value());
}

}  // namespace
}  // namespace quorvel::board
