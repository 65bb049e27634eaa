/*
 * Checks how a card moves on the board: by a change of stage, by a drop where the page sends the
 * whole column, and by a drop where it sends only the visible cards. Each test seeds its own
 * space, makes the move, then reads back the column order, the position keys and the logged ops. A
 * move to another column logs the stage, then the position, then done_at if the target is done; a
 * move within a column logs the position alone. Refused moves must leave the space as it was.
 */
#include "task/moves.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bug.h"
#include "board/gate/gate.h"
#include "board/gate_fixture.h"
#include "repo/tasks.h"
#include "sync/transport/common/config.h"
#include "task/task_fixture.h"

namespace quorvel::task {
namespace {

using board_testing::idle_facts;
using task_testing::CardSeed;
using task_testing::field;
using task_testing::must;
using task_testing::must_ok;
using task_testing::TestSpace;
using Ids = std::vector<std::string>;

// Ids short enough to read in a case, valid as item ids of the schema.
void card(TestSpace& space, const std::string& id, const std::string& stage,
          const std::string& position) {
  task_testing::seed_card(space, CardSeed{.id = id, .stage = stage, .position = position});
}

Ids column(TestSpace& space, const std::string& stage) {
  return must(repo::column_task_ids(space.conn, stage));
}

// The key is text that sorts as a string, and a column is shown in the order of its keys, so tests
// compare keys with < and > instead of fixing the exact text of a new one.
std::string key_of(TestSpace& space, const std::string& id) { return field(space, id, "position"); }

// The set_field ops as "id field" pairs, in log order.
std::vector<std::string> set_fields(TestSpace& space) {
  std::vector<std::string> out;
  for (const auto& op : testing::ops(space.conn)) {
    // Ops of other kinds are skipped, so the result lists field changes only. The order is kept
    // because the tests also fix the order in which a move logs its fields.
    if (op.kind == "set_field") out.push_back(op.entity_id + " " + op.payload()["field"].get<std::string>());
  }
  return out;
}

// --- transition ---

TEST(TransitionTest, RefusesIllegalTargetsWithoutAChange) {
  TestSpace space;
  card(space, "A", "doing", "a0");
  task_testing::seed_column(space, "GONE", "a6", /*tombstoned=*/true);
  // The card in the recycle bin still has its stage and key, yet it must be refused with the same
  // message as an id that does not exist.
  task_testing::seed_card(space, CardSeed{.id = "BIN", .stage = "doing", .position = "a1",
                                          .archived_at = "2026-09-02T00:00:00Z"});
  const struct {
    const char* what;
    const char* id;
    const char* to;
    const char* message;
  } cases[] = {
      {"its own column", "A", "doing", "非法的状态流转:doing → doing"},
      {"an idea column", "A", "inbox", "非法的状态流转:doing → inbox"},
      {"a deleted column", "A", "GONE", "非法的状态流转:doing → GONE"},
      {"an unknown column", "A", "nowhere", "非法的状态流转:doing → nowhere"},
      {"an unknown task", "NOPE", "done", "任务不存在或已归档: NOPE"},
      {"a task in the recycle bin", "BIN", "done", "任务不存在或已归档: BIN"},
  };
  // All rows run on one space, which works only because a refusal writes nothing; a row that did
  // write would also disturb those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_REFUSED_UNCHANGED(space, transition(space.conn, space.clock, c.id, c.to, idle_facts()),
                             c.message);
  }
}

TEST(TransitionTest, IntoDoneStampsDoneAtAndLandsLast) {
  TestSpace space;
  card(space, "A", "doing", "a0");
  card(space, "D1", "done", "a0");
  // The gap between a0 and a5 is deliberate: the new card has to go after the last key, not into
  // the free room between the two.
  card(space, "D2", "done", "a5");
  must_ok(transition(space.conn, space.clock, "A", "done", idle_facts()));

  EXPECT_EQ(column(space, "done"), (Ids{"D1", "D2", "A"}));
  EXPECT_NE(field(space, "A", "done_at"), "NULL");
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"A stage", "A position", "A done_at"}));
  const auto ops = testing::ops(space.conn);
  // The logged value must equal the stored key, or another device replaying the op would place the
  // card elsewhere. Index 1 counts over the whole log, so this also relies on seeding having
  // logged nothing.
  EXPECT_EQ(ops[1].payload()["value"], key_of(space, "A"));
}

TEST(TransitionTest, OutOfDoneKeepsDoneAtWithTwoOps) {
  TestSpace space;
  // The card brings the key a0, which would sort before B's a3 in the new column. Landing after B
  // proves that the move made a new key.
  task_testing::seed_card(space, CardSeed{.id = "A", .stage = "done", .position = "a0",
                                          .done_at = "2026-09-01T09:00:00Z"});
  card(space, "B", "doing", "a3");
  must_ok(transition(space.conn, space.clock, "A", "doing", idle_facts()));

  EXPECT_EQ(column(space, "doing"), (Ids{"B", "A"}));
  EXPECT_EQ(field(space, "A", "done_at"), "2026-09-01T09:00:00Z");
  // A change of stage touches updated_at, though no op is logged for it. A reorder within a column
  // leaves it alone.
  EXPECT_NE(field(space, "A", "updated_at"), task_testing::kSeededAt);
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"A stage", "A position"}));
}

TEST(TransitionTest, CustomColumnNeedsTheGate) {
  TestSpace space;
  card(space, "A", "todo", "a0");
  task_testing::seed_column(space, "COL", "a6", false);

  // A local space may use custom columns.
  must_ok(transition(space.conn, space.clock, "A", "COL", idle_facts()));
  EXPECT_EQ(column(space, "COL"), (Ids{"A"}));

  // Once the space belongs to an account whose roster is unknown, it may not.
  board_testing::join_account(space);
  card(space, "B", "todo", "a1");
  EXPECT_REFUSED_UNCHANGED(
      space, transition(space.conn, space.clock, "B", "COL", board_testing::unready_facts()),
      std::string(board::gate::PEERS_NOT_READY_TEXT));
  // Seed columns never ask the gate.
  must_ok(transition(space.conn, space.clock, "B", "doing", board_testing::unready_facts()));
}

TEST(TransitionTest, LatchIsWrittenWithTheMove) {
  TestSpace space;
  board_testing::join_account(space);
  card(space, "A", "todo", "a0");
  task_testing::seed_column(space, "COL", "a6", false);
  must_ok(transition(space.conn, space.clock, "A", "COL", board_testing::ready_facts()));
  // The latch names the account after the fixed word, so the stored value shows which account it
  // was set for. It is expected after the first allowed move into a custom column.
  EXPECT_EQ(*must(sync::transport::meta_get(space.conn, board::gate::LATCH_KEY)),
            std::string("board_columns_v1 ") + board_testing::kAccount);
}

// --- reorder ---

class ReorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card(space, "A", "todo", "a1");
    card(space, "B", "todo", "a2");
    card(space, "C", "todo", "a3");
    card(space, "P", "doing", "a1");
    card(space, "Q", "doing", "a2");
    card(space, "X", "todo", "a4");
  }

  // The base is the target column as the page last read it, and the ordered list is that column
  // after the drop. Within a column both contain the card; across columns only the ordered list
  // does, as in {"P", "Q"} and {"X", "P", "Q"}.
  Status drop(const char* id, const char* from, const char* to, const Ids& base,
              const Ids& ordered) {
    return reorder(space.conn, space.clock, id, from, to, base, ordered, idle_facts());
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with these six
  // cards and its own log.
  TestSpace space;
};

TEST_F(ReorderTest, WithinAColumnWritesOnlyTheNewKey) {
  const std::string b_key = key_of(space, "B");
  // A lands between B at a2 and C at a3, so its new key must lie strictly between those two. No
  // other card's key is rewritten, which keeps the log at one op.
  must_ok(drop("A", "todo", "todo", {"A", "B", "C", "X"}, {"B", "A", "C", "X"}));

  EXPECT_EQ(column(space, "todo"), (Ids{"B", "A", "C", "X"}));
  EXPECT_GT(key_of(space, "A"), b_key);
  EXPECT_LT(key_of(space, "A"), key_of(space, "C"));
  EXPECT_EQ(key_of(space, "B"), b_key);
  EXPECT_EQ(field(space, "A", "updated_at"), task_testing::kSeededAt);
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"A position"}));
}

TEST_F(ReorderTest, DroppedInPlaceWritesNothing) {
  // Comparing snapshots catches more than the log would, such as a key rewritten with an equal
  // place in the order.
  const auto before = testing::snapshot(space.conn);
  must_ok(drop("A", "todo", "todo", {"A", "B", "C", "X"}, {"A", "B", "C", "X"}));
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST_F(ReorderTest, AcrossColumnsToTheFront) {
  // The target's first card P has the key a1, so X needs a key below it. Its old key a4 would have
  // put it last.
  must_ok(drop("X", "todo", "doing", {"P", "Q"}, {"X", "P", "Q"}));
  EXPECT_EQ(column(space, "doing"), (Ids{"X", "P", "Q"}));
  EXPECT_EQ(field(space, "X", "stage"), "doing");
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"X stage", "X position"}));
  // The position op carries the dropped key, not the end key of the stage write.
  EXPECT_EQ(testing::ops(space.conn)[1].payload()["value"], key_of(space, "X"));
}

TEST_F(ReorderTest, IntoDoneAddsDoneAt) {
  must_ok(drop("X", "todo", "done", {}, {"X"}));
  // The done column is empty, so there is no neighbour to measure from and the card takes the
  // starting key a0.
  EXPECT_EQ(key_of(space, "X"), "a0");
  EXPECT_NE(field(space, "X", "done_at"), "NULL");
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"X stage", "X position", "X done_at"}));
}

// The base must equal the target column exactly, so a card the page has not seen is enough for a
// refusal. With the moved card taken out, the base and the ordered list must then agree: {"A",
// "B", "C", "X"} to {"C", "B", "A", "X"} leaves B, C, X against C, B, X and is refused. The
// unknown card is reported as such although its empty base does not match the column either, so
// the card is looked up before the base is compared.
TEST_F(ReorderTest, RefusalsChangeNothing) {
  task_testing::seed_column(space, "GONE", "a6", true);
  const struct {
    const char* what;
    const char* id;
    const char* from;
    const char* to;
    Ids base;
    Ids ordered;
    const char* message;
  } cases[] = {
      {"deleted target", "A", "todo", "GONE", {}, {"A"}, "非法的目标列:GONE"},
      {"unknown target", "A", "todo", "nope", {}, {"A"}, "非法的目标列:nope"},
      {"idea target", "A", "todo", "inbox", {}, {"A"}, "非法的目标列:inbox"},
      {"unknown card", "Z", "todo", "todo", {}, {"Z"}, "任务不存在或已归档:Z"},
      {"stale source column", "P", "todo", "doing", {"P", "Q"}, {"Q", "P"},
       "看板已变化(任务当前在「doing」而非「todo」),已忽略本次排序,请重试"},
      {"a card added since the page read", "A", "todo", "todo", {"A", "B", "C"},
       {"B", "A", "C"}, "看板已变化(目标列顺序不一致),已忽略本次排序,请重试"},
      {"base in another order", "A", "todo", "todo", {"B", "A", "C", "X"},
       {"A", "B", "C", "X"}, "看板已变化(目标列顺序不一致),已忽略本次排序,请重试"},
      {"duplicate ids", "A", "todo", "todo", {"A", "B", "C", "X"}, {"B", "A", "A", "C", "X"},
       "排序列表含重复任务,已忽略"},
      {"card missing", "A", "todo", "todo", {"A", "B", "C", "X"}, {"B", "C", "X"},
       "排序列表必须包含被移动的任务"},
      {"two cards moved", "A", "todo", "todo", {"A", "B", "C", "X"}, {"C", "B", "A", "X"},
       "一次拖动只移动一张卡:其余任务的顺序不应改变,已忽略"},
      {"target column cut short", "X", "todo", "doing", {"P", "Q"}, {"P", "X"},
       "跨列拖动不应改变目标列其它任务的顺序,已忽略"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_REFUSED_UNCHANGED(space, drop(c.id, c.from, c.to, c.base, c.ordered), c.message);
  }
}

TEST(ReorderEqualKeysTest, TwoNeighboursWithOneKeyCannotTakeACard) {
  TestSpace space;
  card(space, "A", "todo", "a0");
  card(space, "B", "todo", "a1");
  card(space, "C", "todo", "a1");  // the same key, made on two devices for one gap
  // No key sorts strictly between a1 and a1. The move is refused with both keys in the message;
  // the neighbours are not given new keys to make room.
  EXPECT_REFUSED_UNCHANGED(
      space,
      reorder(space.conn, space.clock, "A", "todo", "todo", {"A", "B", "C"}, {"B", "A", "C"},
              idle_facts()),
      "排序键无中间可插:要求 a < b,收到 a=\"a1\" b=\"a1\"");
}

TEST(DroppedKeyTest, NeighbourThatLeftTheBoardIsRefusedBeforeFirst) {
  TestSpace space;
  card(space, "A", "todo", "a1");
  task_testing::seed_card(space, CardSeed{.id = "BIN", .stage = "todo", .position = "a0",
                                          .archived_at = "2026-09-02T00:00:00Z"});
  // Both neighbours are gone here, and the message names G1: the card before the gap is looked up
  // first.
  EXPECT_EQ(task_testing::error_of(dropped_key(space.conn, "A", {"G1", "A", "G2"})),
            "看板已变化(任务 G1 已不在列内),已忽略本次排序,请重试");
  // An archived card counts as gone although its row still has a key.
  EXPECT_EQ(task_testing::error_of(dropped_key(space.conn, "A", {"A", "BIN"})),
            "看板已变化(任务 BIN 已不在列内),已忽略本次排序,请重试");
  // X was never seeded, so this also shows that only the neighbours are looked up, not the moved
  // card. With nothing before it, the key only has to sort below A's a1.
  EXPECT_LT(must(dropped_key(space.conn, "X", {"X", "A"})), "a1");
  EXPECT_EQ(must(dropped_key(space.conn, "X", {"X"})), "a0");
  // A list without the moved card is a caller's mistake and throws. Through reorder such a list
  // never gets this far, because it is refused there with its own text.
  EXPECT_THROW((void)dropped_key(space.conn, "X", {"A"}), Bug);
}

TEST_F(ReorderTest, CustomTargetWithClosedGateIsRefused) {
  task_testing::seed_column(space, "COL", "a6", false);
  board_testing::join_account(space);
  // reorder is called directly because the fixture's drop always passes idle facts, and this case
  // needs facts that close the gate.
  EXPECT_REFUSED_UNCHANGED(space,
                           reorder(space.conn, space.clock, "X", "todo", "COL", {}, {"X"},
                                   board::gate::RuntimeFacts{.config_transition = true}),
                           std::string(board::gate::CONFIG_TRANSITION_TEXT));
}

// --- reorder_visible ---

class ReorderVisibleTest : public ::testing::Test {
 protected:
  // The real order of `todo` is [h0, A, h1, B, h2, C]; the page hides h0, h1, h2.
  void SetUp() override {
    card(space, "h0", "todo", "a0");
    card(space, "A", "todo", "a1");
    card(space, "h1", "todo", "a2");
    card(space, "B", "todo", "a3");
    card(space, "h2", "todo", "a4");
    card(space, "C", "todo", "a5");
    card(space, "X", "doing", "a0");
    // Y stands in a third column only so that a base can name a card that exists but is not in the
    // target.
    card(space, "Y", "confirming", "a0");
  }

  // Both lists name visible cards only. Hidden cards of the target column are not reported, so the
  // move has to find its place among them from the stored order.
  Status drop(const char* id, const char* from, const char* to, const Ids& base,
              const Ids& after) {
    return reorder_visible(space.conn, space.clock, id, from, to, base, after, idle_facts());
  }

  TestSpace space;
};

TEST_F(ReorderVisibleTest, LandsRightAfterTheVisiblePredecessor) {
  // C goes directly behind A at a1 and so before the hidden h1 at a2. Placing it next to its
  // visible successor B instead would have left h1 between A and C.
  must_ok(drop("C", "todo", "todo", {"A", "B", "C"}, {"A", "C", "B"}));
  EXPECT_EQ(column(space, "todo"), (Ids{"h0", "A", "C", "h1", "B", "h2"}));
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"C position"}));
}

TEST_F(ReorderVisibleTest, AtTheFrontLandsRightBeforeTheVisibleSuccessor) {
  // With no visible card before it, B is placed by its successor: the new key lies between h0 at
  // a0 and A at a1.
  must_ok(drop("B", "todo", "todo", {"A", "B", "C"}, {"B", "A", "C"}));
  // The hidden h0 stood before A and stays before B.
  EXPECT_EQ(column(space, "todo"), (Ids{"h0", "B", "A", "h1", "h2", "C"}));
}

TEST_F(ReorderVisibleTest, DroppedInPlaceWritesNothing) {
  const auto before = testing::snapshot(space.conn);
  // The unchanged order has to be recognised before a place is computed. The rule of landing right
  // after the visible predecessor would otherwise move B in front of the hidden h1, a change the
  // user never made.
  must_ok(drop("B", "todo", "todo", {"A", "B", "C"}, {"A", "B", "C"}));
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST_F(ReorderVisibleTest, AloneAcrossColumnsGoesAfterHiddenCardsToo) {
  // The empty lists say only that no card is visible, not that the column is empty. Without a
  // visible neighbour the card goes to the real end, after C at a5.
  must_ok(drop("X", "doing", "todo", {}, {"X"}));
  EXPECT_EQ(column(space, "todo"), (Ids{"h0", "A", "h1", "B", "h2", "C", "X"}));
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"X stage", "X position"}));
}

TEST_F(ReorderVisibleTest, AcrossColumnsBetweenVisibleCards) {
  // The predecessor rule holds across columns as well: X gets a key between A at a1 and the hidden
  // h1 at a2, not just anywhere before B.
  must_ok(drop("X", "doing", "todo", {"A", "B"}, {"A", "X", "B"}));
  EXPECT_EQ(column(space, "todo"), (Ids{"h0", "A", "X", "h1", "B", "h2", "C"}));
  EXPECT_EQ(field(space, "X", "stage"), "todo");
}

TEST_F(ReorderVisibleTest, IntoAnEmptyColumnTakesTheFirstKey) {
  // The lists are the same as for a column whose cards are all hidden, but done holds no cards at
  // all, so the starting key is used.
  must_ok(drop("X", "doing", "done", {}, {"X"}));
  EXPECT_EQ(key_of(space, "X"), "a0");
  EXPECT_EQ(set_fields(space), (std::vector<std::string>{"X stage", "X position", "X done_at"}));
}

TEST_F(ReorderVisibleTest, RefusalsChangeNothing) {
  const struct {
    const char* what;
    const char* id;
    const char* from;
    const char* to;
    Ids base;
    Ids after;
    const char* message;
  } cases[] = {
      {"duplicate in after", "A", "todo", "todo", {"A", "B"}, {"A", "A", "B"},
       "可见排序列表含重复任务,已忽略"},
      {"duplicate in base", "A", "todo", "todo", {"A", "A", "B"}, {"B", "A"},
       "可见基准列表含重复任务,已忽略"},
      {"card missing", "A", "todo", "todo", {"A", "B"}, {"B"}, "可见排序列表必须包含被移动的任务"},
      {"unknown target", "A", "todo", "nope", {}, {"A"}, "非法的目标列:nope"},
      {"unknown card", "Z", "todo", "todo", {}, {"Z"}, "任务不存在或已归档:Z"},
      {"stale source column", "X", "todo", "todo", {}, {"X"},
       "看板已变化(任务当前在「doing」而非「todo」),已忽略本次排序,请重试"},
      {"base names a card of another column", "A", "todo", "todo", {"A", "Y"}, {"Y", "A"},
       "看板已变化(基准任务已不在该列),已忽略本次排序,请重试"},
      {"base out of board order", "A", "todo", "todo", {"B", "A"}, {"A", "B"},
       "看板已变化(可见任务顺序不一致),已忽略本次排序,请重试"},
      {"card listed in the target's base", "X", "doing", "todo", {"A", "X"}, {"A", "X"},
       "看板已变化(基准任务已不在该列),已忽略本次排序,请重试"},
      {"across, order of the others changed", "X", "doing", "todo", {"A", "B"}, {"B", "X", "A"},
       "跨列拖动不应改变目标列其它可见任务的顺序,已忽略"},
      {"within, other visible set", "A", "todo", "todo", {"A", "B"}, {"C", "A"},
       "可见排序列表与基准可见任务集合不一致,已忽略"},
      {"within, two cards moved", "A", "todo", "todo", {"A", "B", "C"}, {"C", "B", "A"},
       "一次拖动只移动一张卡:其余可见任务的顺序不应改变,已忽略"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_REFUSED_UNCHANGED(space, drop(c.id, c.from, c.to, c.base, c.after), c.message);
  }
}

TEST(ReorderVisibleEqualKeysTest, LandingBetweenEqualKeysIsRefused) {
  TestSpace space;
  card(space, "A", "todo", "a1");
  card(space, "H", "todo", "a1");  // hidden, the same key as A
  card(space, "B", "todo", "a2");
  card(space, "C", "todo", "a3");
  // Right after A means between A and the hidden H, and both have the key a1. There is room
  // further on, between H at a1 and B at a2, but the move is refused and does not slide past the
  // hidden card.
  EXPECT_REFUSED_UNCHANGED(
      space,
      reorder_visible(space.conn, space.clock, "C", "todo", "todo", {"A", "B", "C"},
                      {"A", "C", "B"}, idle_facts()),
      "排序键无中间可插:要求 a < b,收到 a=\"a1\" b=\"a1\"");
}

}  // namespace
}  // namespace quorvel::task
