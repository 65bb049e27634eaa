/*
 * Checks the task side of the items table: the card lists, the sort keys of a column and the
 * guarded writes. Tests seed rows directly with seed_card, call one function under test, and read
 * single fields back with field or compare snapshots. Ideas, live cards, archived cards and sealed
 * cards share the table, so most tests seed rows of the other kinds to show that they are left
 * out. Writes report the number of changed rows, and a guard that does not match gives 0 instead
 * of an error.
 */
#include "repo/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/bug.h"
#include "clock/ulid.h"
#include "repo/statement_counter.h"
#include "task/task_fixture.h"

namespace quorvel::repo {
namespace {

using task_testing::CardSeed;
using task_testing::field;
using task_testing::idea;
using task_testing::kSeededAt;
using task_testing::must;
using task_testing::seed_card;
using task_testing::TestSpace;

// Keeps the row order, so comparing with a list of ids checks the sorting as well.
std::vector<std::string> ids_of(const std::vector<TaskRow>& rows) {
  std::vector<std::string> ids;
  for (const TaskRow& row : rows) ids.push_back(row.id);
  return ids;
}

using Ids = std::vector<std::string>;

// ---- Card lists ----

TEST(TaskListsTest, AnEmptyBoardGivesEmptyLists) {
  TestSpace space;
  // An idea is a row of the same table, so the table is not empty here although the board is.
  seed_card(space, idea("IDEA"));
  EXPECT_TRUE(must(list_tasks(space.conn)).empty());
  EXPECT_TRUE(must(archived_tasks(space.conn)).empty());
  EXPECT_TRUE(must(sealed_tasks(space.conn)).empty());
}

TEST(TaskListsTest, LiveCardsOfEveryColumnInKeyThenIdOrderWithTheirTopics) {
  TestSpace space;
  task_testing::seed_column(space, "C1", "a6", false);
  seed_card(space, {.id = "T2", .position = "a1"});
  seed_card(space, {.id = "T1", .position = "a0", .content = "带标签", .done_at = "2026-09-02T00:00:00Z",
                    .due_on = "2026-10-01", .priority = 3});
  seed_card(space, {.id = "D1", .stage = "doing", .position = "a0"});
  seed_card(space, {.id = "CC", .stage = "C1", .position = "Zz"});
  // This row, the sealed card and the idea after it are the three kinds that must stay out of the
  // live list.
  seed_card(space, {.id = "BIN", .stage = "done", .archived_at = kSeededAt});
  seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
  seed_card(space, idea("IDEA"));
  task_testing::seed_topic(space, "TB", "乙", "a2");
  task_testing::seed_topic(space, "TA", "甲", "a1");
  task_testing::seed_topic(space, "TN", "无序", std::nullopt);
  // Linked in the reverse of the expected order. The topics come back by their own position, TA at
  // a1 and TB at a2, and the one without a position last.
  for (const char* topic : {"TN", "TB", "TA"}) task_testing::seed_link(space, "T1", topic);
  task_testing::seed_link(space, "IDEA", "TA");

  // The sort key is compared across the whole board, not column by column: Zz comes first, then
  // the two cards at a0 by id, D1 before T1, then a1.
  auto rows = must(list_tasks(space.conn));
  EXPECT_EQ(ids_of(rows), (Ids{"CC", "D1", "T1", "T2"}));
  ASSERT_EQ(rows.size(), 4u);
  // The values follow the declaration order of TaskRow, so a field added in the middle of that
  // struct has to be added here at the same place. Comparing the whole row also covers the fields
  // that no other check reads.
  const TaskRow expected{"T1",         "带标签",       "todo",
                         "2026-10-01", 3,               std::nullopt,
                         "2026-09-02T00:00:00Z",        space.clock.device_id,
                         kSeededAt,
                         {{"TA", "甲", std::nullopt}, {"TB", "乙", std::nullopt}, {"TN", "无序", std::nullopt}},
                         "a0"};
  EXPECT_EQ(rows[2], expected);
  EXPECT_TRUE(rows[3].topics.empty());
  EXPECT_EQ(rows[0].stage, "C1");
}

TEST(TaskListsTest, RecycleBinAndSealedBookOrders) {
  TestSpace space;
  seed_card(space, {.id = "A1", .archived_at = "2026-09-03T00:00:00Z"});
  seed_card(space, {.id = "A2", .stage = "doing", .archived_at = "2026-09-05T00:00:00Z"});
  seed_card(space, {.id = "LIVE"});
  // Archived later than both cards, so it would head the recycle bin list if ideas were not left
  // out.
  CardSeed idea_in_bin = idea("IDEA");
  idea_in_bin.archived_at = "2026-09-09T00:00:00Z";
  seed_card(space, idea_in_bin);
  const std::string same = "2026-09-05T00:00:00Z";
  // Sealed last but completed first. Its done_at counts, not its sealed_at, so it ends up at the
  // bottom of the sealed list.
  seed_card(space, {.id = "S1", .stage = "done", .sealed_at = "2026-09-10T00:00:00Z",
                    .done_at = "2026-09-02T00:00:00Z"});
  seed_card(space, {.id = "S2", .stage = "done", .sealed_at = same});
  seed_card(space, {.id = "S3", .stage = "done", .sealed_at = "2026-09-06T00:00:00Z", .done_at = same});
  seed_card(space, {.id = "S4", .stage = "done", .sealed_at = same});

  EXPECT_EQ(ids_of(must(archived_tasks(space.conn))), (Ids{"A2", "A1"}));
  // Newest completion first: done_at, or sealed_at for a card without one;
  // equal times put the greater id first.
  auto sealed = must(sealed_tasks(space.conn));
  // S4 and S2 have no done_at and use their sealed_at, which equals the done_at of S3. All three
  // tie, and the greater id goes first.
  EXPECT_EQ(ids_of(sealed), (Ids{"S4", "S3", "S2", "S1"}));
  EXPECT_EQ(sealed.back().sealed_at, std::optional<std::string>("2026-09-10T00:00:00Z"));
}

// Each list's rows among some ids are the rows of the whole list with those
// ids, in its order, and the order the shell merges changed rows by is the
// database's, ties and cards without a key included.
TEST(TaskListsTest, TheRowsAmongSomeIdsAndTheOrderTheyMergeBy) {
  TestSpace space;
  // T2 and T1 share a key and T0 has none, which puts both the tie rule and the missing key into
  // the order under test.
  seed_card(space, {.id = "T2", .position = "a1"});
  seed_card(space, {.id = "T1", .position = "a1"});
  seed_card(space, {.id = "T0", .position = std::nullopt});
  seed_card(space, {.id = "D1", .stage = "doing", .position = "a0"});
  const std::string same = "2026-09-05T00:00:00Z";
  seed_card(space, {.id = "A1", .archived_at = same});
  seed_card(space, {.id = "A2", .stage = "doing", .archived_at = same});
  seed_card(space, {.id = "A3", .archived_at = "2026-09-01T00:00:00Z"});
  seed_card(space, {.id = "S1", .stage = "done", .sealed_at = same});
  seed_card(space, {.id = "S2", .stage = "done", .sealed_at = "2026-09-10T00:00:00Z", .done_at = same});
  seed_card(space, {.id = "S3", .stage = "done", .sealed_at = "2026-09-01T00:00:00Z"});
  seed_card(space, idea("IDEA"));
  // Leaves out one card of each list and adds an idea and an unknown id. Each function must ignore
  // the ids that do not belong to its own list without an error.
  const Ids asked = {"T1", "T0", "D1", "A2", "A3", "S2", "S3", "IDEA", "NONE"};

  // Ties together the parts that have to agree for one list: the full query, the query limited to
  // some ids, the comparison used for merging, and the expected order.
  struct List {
    const char* name;
    Result<std::vector<TaskRow>> (*whole)(db::Connection&);
    Result<std::vector<TaskRow>> (*among)(db::Connection&, const std::vector<std::string>&);
    bool (*before)(const TaskRow&, const TaskRow&);
    Ids order;
  };
  // A card without a key sorts before all others in the live list, hence T0 first. In the two
  // books S1 ties with S2, and A1 with A2, and the greater id goes first.
  for (const List& list : std::vector<List>{
           {"live", list_tasks, live_tasks_among, before_in_live_tasks, {"T0", "D1", "T1", "T2"}},
           {"bin", archived_tasks, archived_tasks_among, before_in_task_books, {"A2", "A1", "A3"}},
           {"sealed", sealed_tasks, sealed_tasks_among, before_in_task_books, {"S2", "S1", "S3"}}}) {
    SCOPED_TRACE(list.name);
    auto whole = must(list.whole(space.conn));
    ASSERT_EQ(ids_of(whole), list.order);
    // Each pair of neighbours is tested both ways round. The comparison must be strict, because
    // answering true in both directions would make a merge or sort by it unreliable.
    for (size_t at = 1; at < whole.size(); ++at) {
      EXPECT_TRUE(list.before(whole[at - 1], whole[at])) << whole[at - 1].id << " before " << whole[at].id;
      EXPECT_FALSE(list.before(whole[at], whole[at - 1]));
    }
    std::vector<TaskRow> expected;
    // Filtering the full list gives the expected rows in the right order, so the limited query is
    // held to the same content and sorting.
    for (const TaskRow& row : whole) {
      if (std::find(asked.begin(), asked.end(), row.id) != asked.end()) expected.push_back(row);
    }
    EXPECT_EQ(must(list.among(space.conn, asked)), expected);
    // Asking for no ids gives no rows; it does not mean all of them.
    EXPECT_TRUE(must(list.among(space.conn, {})).empty());
  }
}

TEST(TaskListsTest, TwoStatementsWhateverTheNumberOfCards) {
  // With a single card, a query per card could pass unnoticed; the run with 60 shows that the
  // number stays the same. Each card carries a topic, so a topic lookup per card would show up as
  // well.
  for (int cards : {1, 60}) {
    SCOPED_TRACE(cards);
    TestSpace space;
    task_testing::seed_topic(space, "TP", "标签", "a0");
    for (int i = 0; i < cards; ++i) {
      std::string id = "C" + std::to_string(1000 + i);
      seed_card(space, {.id = id});
      task_testing::seed_link(space, id, "TP");
    }
    // Created after the seeding, so the two statements counted are those of list_tasks alone.
    testing::StatementCounter counter(space.conn);
    auto rows = must(list_tasks(space.conn));
    EXPECT_EQ(rows.size(), static_cast<size_t>(cards));
    EXPECT_EQ(counter.count(), 2);
  }
}

// ---- Keys and reads of one column ----

TEST(TaskKeysTest, FrontAndEndOfAColumn) {
  // skip is the id of a card to leave out of the calculation; end and front are the keys expected
  // after the last and before the first remaining card of doing.
  struct Case {
    const char* name;
    std::vector<CardSeed> cards;
    const char* skip;
    const char* end;
    const char* front;
  };
  // With cards at a0 and a1 the next key at the end is a2 and the one in front is Zz. Leaving out
  // Y at a1 makes the end a1 again, since a0 is then the last key. When the sole card is the
  // skipped one, its a5 is ignored and both ends fall back to a0, the key of an empty column.
  const Case cases[] = {
      {"empty column", {}, "OTHER", "a0", "a0"},
      {"only the skipped card", {{.id = "X", .stage = "doing", .position = "a5"}}, "X", "a0", "a0"},
      {"two cards, another id",
       {{.id = "X", .stage = "doing", .position = "a0"}, {.id = "Y", .stage = "doing", .position = "a1"}},
       "OTHER", "a2", "Zz"},
      {"the skipped card takes no part",
       {{.id = "X", .stage = "doing", .position = "a0"}, {.id = "Y", .stage = "doing", .position = "a1"}},
       "Y", "a1", "Zz"},
      {"cards in the bin, sealed or elsewhere do not count",
       {{.id = "B", .stage = "doing", .position = "a5", .archived_at = kSeededAt},
        {.id = "T", .stage = "todo", .position = "a7"},
        {.id = "S", .stage = "done", .position = "a9", .sealed_at = kSeededAt}},
       "OTHER", "a0", "a0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    for (const CardSeed& card : c.cards) seed_card(space, card);
    EXPECT_EQ(must(end_key(space.conn, "doing", c.skip)), c.end);
    EXPECT_EQ(must(front_key(space.conn, "doing", c.skip)), c.front);
  }
}

TEST(TaskKeysTest, ColumnIdsFollowBoardOrderAndEqualKeysGoById) {
  TestSpace space;
  // Seeded with the greater id first, so the order K1, K2 for the shared key a1 must come from the
  // id and not from insertion. KB and KT hold the smallest key but are archived or in another
  // column.
  seed_card(space, {.id = "K2", .stage = "doing", .position = "a1"});
  seed_card(space, {.id = "K1", .stage = "doing", .position = "a1"});
  seed_card(space, {.id = "K0", .stage = "doing", .position = "a2"});
  seed_card(space, {.id = "KZ", .stage = "doing", .position = "a0"});
  seed_card(space, {.id = "KB", .stage = "doing", .position = "Zz", .archived_at = kSeededAt});
  seed_card(space, {.id = "KT", .stage = "todo", .position = "Zz"});
  EXPECT_EQ(must(column_task_ids(space.conn, "doing")), (Ids{"KZ", "K1", "K2", "K0"}));
  // The board list breaks the tie in the same way as the column read, so both show a column in one
  // order. KT heads it because Zz sorts before a0.
  EXPECT_EQ(ids_of(must(list_tasks(space.conn))), (Ids{"KT", "KZ", "K1", "K2", "K0"}));
  EXPECT_TRUE(must(column_task_ids(space.conn, "confirming")).empty());
}

TEST(TaskKeysTest, ActiveReadsSeeOnlyLiveTasks) {
  TestSpace space;
  seed_card(space, {.id = "LIVE", .stage = "confirming", .position = "a3"});
  seed_card(space, {.id = "BIN", .archived_at = kSeededAt});
  seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
  seed_card(space, idea("IDEA", "filed"));
  EXPECT_EQ(must(active_task_stage(space.conn, "LIVE")), std::optional<std::string>("confirming"));
  EXPECT_EQ(must(active_task_position(space.conn, "LIVE")), std::optional<std::string>("a3"));
  // An archived, a sealed, an idea and an unknown id all give an empty optional. A caller cannot
  // tell these cases apart, and none of them is an error.
  for (const char* id : {"BIN", "SEALED", "IDEA", "UNKNOWN"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(must(active_task_stage(space.conn, id)), std::nullopt);
    EXPECT_EQ(must(active_task_position(space.conn, id)), std::nullopt);
  }
}

TEST(TaskKeysTest, ADamagedStoredKeyStopsWithAnAssertion) {
  TestSpace space;
  seed_card(space, {.id = "BAD", .stage = "doing", .position = "a00"});
  // Both ends of the column are tried, since each of the two functions has to notice the damaged
  // key by itself.
  for (bool front : {false, true}) {
    try {
      (void)(front ? front_key(space.conn, "doing", "OTHER") : end_key(space.conn, "doing", "OTHER"));
      // Reached just when the call returned normally. A broken stored key must throw Bug and not
      // come back as an error in the Result.
      ADD_FAILURE() << "no assertion";
    } catch (const Bug& bug) {
      std::string message = bug.what();
      // rfind with start position 0 can match at the very beginning alone, so this tests that the
      // message starts with the text that names the column.
      EXPECT_EQ(message.rfind("列内排序键损坏(stage=doing):", 0), 0u) << message;
      EXPECT_NE(message.find("必是 bug"), std::string::npos) << message;
    }
  }
}

TEST(TaskKeysTest, ALiveCardWithoutKeyIsTheTypeError) {
  // Possible only between two replayed ops.
  TestSpace space;
  seed_card(space, {.id = "NOKEY", .stage = "doing", .position = std::nullopt});
  // Unlike an id that is not a live task, which gives an empty optional, a live card with a NULL
  // key is reported as an error.
  auto key = active_task_position(space.conn, "NOKEY");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, "Invalid column type Null at index: 0, name: position");
}

// ---- Writes ----

TEST(TaskWritesTest, ANewTaskIsBornLastInTodo) {
  TestSpace space;
  seed_card(space, {.id = "FIRST", .position = "a0"});
  // FIRST holds a0, so the new task goes after it at a1, and the one inserted later in this test
  // at a2.
  std::string id = must(insert_task(space.conn, "标题", std::string("2026-10-01"), 2));
  EXPECT_TRUE(clock::is_canonical_ulid(id));
  // In SQL a NULL operand makes the whole || chain NULL, so this one comparison also proves that
  // all seven fields are set.
  EXPECT_EQ(field(space, id, "content || '|' || stage || '|' || position || '|' || born_stage || '|' "
                             "|| due_on || '|' || priority || '|' || born_device"),
            "标题|todo|a1|todo|2026-10-01|2|" + space.clock.device_id);
  // A new task carries one and the same time in both columns, so equal values mean that it has not
  // been changed since.
  EXPECT_EQ(field(space, id, "created_at"), field(space, id, "updated_at"));
  EXPECT_EQ(field(space, id, "archived_at || sealed_at || done_at"), "NULL");

  std::string bare = must(insert_task(space.conn, "无属性", std::nullopt, std::nullopt));
  EXPECT_EQ(field(space, bare, "position"), "a2");
  EXPECT_EQ(field(space, bare, "due_on"), "NULL");
  EXPECT_EQ(field(space, bare, "priority"), "NULL");
}

TEST(TaskWritesTest, EachWriteChangesOnlyTheRowsItsGuardAdmits) {
  using Write = std::function<Result<int64_t>(db::Connection&, const std::string&)>;
  // admitted lists the seeded ids that the write may change; for all others it must return 0 and
  // leave the database alone. touches_updated_at is false for a write that must keep the old
  // update time.
  struct Case {
    const char* name;
    Write write;
    std::set<std::string> admitted;
    bool touches_updated_at = true;
  };
  const Case cases[] = {
      {"rename", [](db::Connection& c, const std::string& id) { return rename_task(c, id, "新"); },
       {"LIVE", "DOING", "DONE"}},
      {"due", [](db::Connection& c, const std::string& id) { return set_task_due(c, id, std::string("2026-10-01")); },
       {"LIVE", "DOING", "DONE"}},
      {"priority", [](db::Connection& c, const std::string& id) { return set_task_priority(c, id, 3); },
       {"LIVE", "DOING", "DONE"}},
      {"stage", [](db::Connection& c, const std::string& id) { return set_task_stage(c, id, "todo", "doing"); },
       {"LIVE"}},
      {"position", [](db::Connection& c, const std::string& id) { return set_task_position(c, id, "doing", "a5"); },
       {"DOING"}, false},
      {"archive", [](db::Connection& c, const std::string& id) { return archive_task(c, id); },
       {"LIVE", "DOING", "DONE"}},
      {"restore", [](db::Connection& c, const std::string& id) { return restore_task(c, id, "todo"); },
       {"BIN"}},
      {"seal", [](db::Connection& c, const std::string& id) { return seal_task(c, id); }, {"DONE"}},
      {"unseal", [](db::Connection& c, const std::string& id) { return unseal_task(c, id, "done"); }, {"SEALED"}},
      {"promote", [](db::Connection& c, const std::string& id) { return promote_to_todo(c, id); }, {"IDEA"}},
      {"revert", [](db::Connection& c, const std::string& id) { return revert_to_idea(c, id, "inbox"); },
       {"LIVE"}},
  };
  // One id for each state a row can be in here, plus one that does not exist, so every write meets
  // every state.
  const char* ids[] = {"LIVE", "DOING", "DONE", "BIN", "SEALED", "IDEA", "UNKNOWN"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    seed_card(space, {.id = "LIVE"});
    seed_card(space, {.id = "DOING", .stage = "doing"});
    seed_card(space, {.id = "DONE", .stage = "done"});
    seed_card(space, {.id = "BIN", .archived_at = kSeededAt});
    seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
    seed_card(space, idea("IDEA"));
    for (const char* id : ids) {
      SCOPED_TRACE(id);
      // Taken again for each id, because the ids of one case share a space and an admitted write
      // has already changed it.
      const auto before = testing::snapshot(space.conn);
      const bool admitted = c.admitted.count(id) > 0;
      EXPECT_EQ(must(c.write(space.conn, id)), admitted ? 1 : 0);
      if (!admitted) {
        EXPECT_EQ(testing::snapshot(space.conn), before);
      } else {
        // The seeded rows all carry kSeededAt, so any other value means that the write has set the
        // time.
        EXPECT_EQ(field(space, id, "updated_at") != kSeededAt, c.touches_updated_at);
      }
    }
  }
}

TEST(TaskWritesTest, DoneAtIsStampedOnlyOnEnteringDone) {
  TestSpace space;
  // Gives done a card at a0, so a card that enters the column goes to a1. It also has no done_at,
  // and moving other cards must not give it one.
  seed_card(space, {.id = "OLD", .stage = "done", .position = "a0"});
  seed_card(space, {.id = "CARD", .stage = "doing"});
  ASSERT_EQ(must(set_task_stage(space.conn, "CARD", "doing", "done")), 1);
  const std::string first = field(space, "CARD", "done_at");
  // Completion and update time are equal, as both are set by the same write.
  EXPECT_EQ(first, field(space, "CARD", "updated_at"));
  EXPECT_EQ(field(space, "CARD", "position"), "a1");

  // Staying in done, leaving it, moving elsewhere and a guard that does not
  // match keep it.
  ASSERT_EQ(must(set_task_stage(space.conn, "CARD", "done", "done")), 1);
  EXPECT_EQ(field(space, "CARD", "done_at"), first);
  ASSERT_EQ(must(set_task_stage(space.conn, "CARD", "done", "doing")), 1);
  ASSERT_EQ(must(set_task_stage(space.conn, "CARD", "doing", "confirming")), 1);
  // CARD is in confirming by now, so a move that expects doing changes nothing and returns 0.
  ASSERT_EQ(must(set_task_stage(space.conn, "CARD", "doing", "done")), 0);
  EXPECT_EQ(field(space, "CARD", "done_at"), first);
  EXPECT_EQ(field(space, "OLD", "done_at"), "NULL");

  // Entering done again overwrites it with the new time.
  ASSERT_EQ(must(set_task_stage(space.conn, "CARD", "confirming", "done")), 1);
  EXPECT_EQ(field(space, "CARD", "done_at"), field(space, "CARD", "updated_at"));
  // The position is worked out again on each entry: OLD is still the one other card in done, at
  // a0, so the result is a1 as before.
  EXPECT_EQ(field(space, "CARD", "position"), "a1");
}

TEST(TaskWritesTest, RestoreAndUnsealPutTheCardAfterEveryLiveCard) {
  TestSpace space;
  seed_card(space, {.id = "T0", .position = "a0"});
  seed_card(space, {.id = "T1", .position = "a1"});
  // The old key Zz would bring the card back in front of T0. Restoring gives it a new key behind
  // the live cards instead, a2 after a1.
  seed_card(space, {.id = "BIN", .position = "Zz", .archived_at = kSeededAt});
  EXPECT_EQ(must(restore_task(space.conn, "BIN", "doing")), 0);
  ASSERT_EQ(must(restore_task(space.conn, "BIN", "todo")), 1);
  EXPECT_EQ(field(space, "BIN", "position"), "a2");
  EXPECT_EQ(field(space, "BIN", "archived_at"), "NULL");

  // Into its own column also when that column has been deleted meanwhile.
  task_testing::seed_column(space, "GONE", "a9", true);
  seed_card(space, {.id = "G0", .stage = "GONE", .position = "a3"});
  // Its old key a0 would place it before G0. As G0 sits at a3, the restored card gets a4, worked
  // out in the same way as for an existing column.
  seed_card(space, {.id = "GBIN", .stage = "GONE", .position = "a0", .archived_at = kSeededAt});
  ASSERT_EQ(must(restore_task(space.conn, "GBIN", "GONE")), 1);
  EXPECT_EQ(field(space, "GBIN", "position"), "a4");

  seed_card(space, {.id = "D0", .stage = "done", .position = "a0"});
  seed_card(space, {.id = "D1", .stage = "done", .position = "a1"});
  seed_card(space, {.id = "SEALED", .stage = "done", .position = "Zz", .sealed_at = kSeededAt});
  ASSERT_EQ(must(unseal_task(space.conn, "SEALED", "done")), 1);
  EXPECT_EQ(field(space, "SEALED", "position"), "a2");
  EXPECT_EQ(field(space, "SEALED", "sealed_at"), "NULL");
  // The card is live again, so a second unseal finds no sealed row to change.
  EXPECT_EQ(must(unseal_task(space.conn, "SEALED", "done")), 0);
}

TEST(TaskWritesTest, SealAllDoneSealsEveryLiveCardOfDoneWithOneTime) {
  TestSpace space;
  // With nothing in done the result is 0, not an error.
  EXPECT_EQ(must(seal_all_done(space.conn)), 0);
  seed_card(space, {.id = "D0", .stage = "done", .position = "a0"});
  seed_card(space, {.id = "D1", .stage = "done", .position = "a1"});
  seed_card(space, {.id = "DBIN", .stage = "done", .archived_at = kSeededAt});
  seed_card(space, {.id = "DOING", .stage = "doing"});
  // Counts D0 and D1. DBIN is in the same column but archived, and DOING is in another one, so
  // both stay unsealed.
  EXPECT_EQ(must(seal_all_done(space.conn)), 2);
  // All cards sealed by one call share a single time, which also becomes their update time.
  EXPECT_EQ(field(space, "D0", "sealed_at"), field(space, "D1", "sealed_at"));
  EXPECT_EQ(field(space, "D0", "sealed_at"), field(space, "D0", "updated_at"));
  EXPECT_EQ(field(space, "DBIN", "sealed_at"), "NULL");
  EXPECT_EQ(field(space, "DOING", "sealed_at"), "NULL");
}

TEST(TaskWritesTest, APromotedIdeaHeadsTodoAndARevertedTaskDropsItsTaskFields) {
  TestSpace space;
  seed_card(space, idea("I1"));
  seed_card(space, idea("I2", "filed"));
  ASSERT_EQ(must(promote_to_todo(space.conn, "I1")), 1);
  EXPECT_EQ(field(space, "I1", "stage || ' ' || position"), "todo a0");
  ASSERT_EQ(must(promote_to_todo(space.conn, "I2")), 1);
  EXPECT_EQ(field(space, "I2", "position"), "Zz");
  EXPECT_EQ(ids_of(must(list_tasks(space.conn))), (Ids{"I2", "I1"}));

  // Seeded with all three task fields, so that reverting has something to clear. An idea row
  // carries no position, due day or priority.
  seed_card(space, {.id = "T", .position = "a5", .due_on = "2026-10-01", .priority = 2});
  ASSERT_EQ(must(revert_to_idea(space.conn, "T", "filed")), 1);
  EXPECT_EQ(field(space, "T", "stage"), "filed");
  EXPECT_EQ(field(space, "T", "position || due_on || priority"), "NULL");
  EXPECT_EQ(field(space, "T", "position"), "NULL");
}

}  // namespace
}  // namespace quorvel::repo
