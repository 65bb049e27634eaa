/*
 * Runs the idea queries and guarded writes against a database in a TestSpace. Reads give lists or
 * optionals, and writes give the number of rows changed, where 0 means that no row was in the
 * state the write asks for. Tests built on IdeaListsTest start from the nine rows SetUp seeds,
 * chosen so that each list has neighbours it must leave out. The must helper unwraps a Result, so
 * what is compared is the value inside it.
 */
#include "repo/ideas.h"

#include <gtest/gtest.h>

#include <functional>

#include "notes/notebook_fixture.h"
#include "repo/organized.h"

namespace quorvel::repo {
namespace {

using testing::ItemSeed;
using testing::TestSpace;
using testing::TopicSeed;

using testing::must;

// Reduces rows to their ids, so one comparison checks both which rows came back and in what order.
std::vector<std::string> ids_of(const std::vector<OrganizedRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(IdeaReposTest, EmptyNotebookHasEmptyListsAndAbsentProbes) {
  TestSpace space;
  EXPECT_TRUE(must(inbox_items(space.conn)).empty());
  EXPECT_TRUE(must(live_ideas(space.conn)).empty());
  EXPECT_TRUE(must(filed_items(space.conn)).empty());
  EXPECT_TRUE(must(idea_trash(space.conn)).empty());
  // An unknown id is no error: the Result is ok and holds an empty optional, which is why must
  // comes before has_value.
  EXPECT_FALSE(must(item_stage(space.conn, "NOPE")).has_value());
  EXPECT_FALSE(must(item_state(space.conn, "NOPE")).has_value());
  EXPECT_FALSE(must(item_axes(space.conn, "NOPE")).has_value());
  EXPECT_FALSE(must(current_content(space.conn, "NOPE")).has_value());
}

TEST(IdeaReposTest, AddItemInsertsAnInboxRowBornOnThisDevice) {
  TestSpace space;
  // The blanks and the newline at the ends must be stored as given, since add_item does not trim.
  const std::string content = "  spaced 想法 \n";
  std::string id = must(add_item(space.conn, content));
  EXPECT_EQ(id.size(), 26u);
  // The two comparisons are computed in SQL and come back as 1 or 0, which is why columns 4 and 5
  // are read as integers.
  auto row = must(space.conn.query_row(
      "SELECT content, stage, born_stage, born_device, created_at = updated_at, archived_at "
      "IS NULL FROM items WHERE id = ?1",
      id));
  EXPECT_EQ(row.column_text(0), content);
  EXPECT_EQ(row.column_text(1), "inbox");
  EXPECT_EQ(row.column_text(2), "inbox");
  EXPECT_EQ(row.column_text(3), space.clock.device_id);
  EXPECT_EQ(row.column_int64(4), 1);
  EXPECT_EQ(row.column_int64(5), 1);
}

TEST(IdeaReposTest, AddItemWithoutDeviceIdFailsWithTheSchemaGuardsText) {
  TestSpace space;
  // The trigger goes first so that the delete after it can remove the device id.
  testing::must_exec(space.conn, "DROP TRIGGER trg_sync_meta_device_id_no_delete");
  testing::must_exec(space.conn, "DELETE FROM sync_meta WHERE key = 'device_id'");
  auto added = add_item(space.conn, "x");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "新条目必须如实记录出生设备(born_device = 本机 device_id)");
  // The refusal has to come from the database itself and not from a check in add_item, with the
  // schema's text passed on as it is.
  EXPECT_TRUE(added.error().from_database());
}

// Inbox ideas at three times, a filed idea, an archived inbox idea, an
// archived filed idea, a live task, a task in the recycle bin and a sealed
// task: each list must take exactly its own rows, in its own order.
class IdeaListsTest : public ::testing::Test {
 protected:
  // IN2 goes in before IN1, so insertion order cannot pass for a sort by time. FILED is created at
  // noon on the day of IN1 and so lands between IN1 and IN2. Seeds that name no stage are inbox
  // ideas.
  void SetUp() override {
    seed({.id = "IN2", .created_at = "2026-09-02T00:00:00Z"});
    seed({.id = "IN1", .created_at = "2026-09-01T00:00:00Z"});
    seed({.id = "IN3", .created_at = "2026-09-03T00:00:00Z"});
    seed({.id = "FILED", .stage = "filed", .created_at = "2026-09-01T12:00:00Z"});
    seed({.id = "TRASH_OLD", .created_at = "2026-08-01T00:00:00Z",
          .archived_at = "2026-09-05T00:00:00Z"});
    seed({.id = "TRASH_NEW", .stage = "filed", .created_at = "2026-08-02T00:00:00Z",
          .archived_at = "2026-09-06T00:00:00Z"});
    seed({.id = "TASK", .stage = "todo", .created_at = "2026-09-04T00:00:00Z", .position = "a0"});
    seed({.id = "TASK_TRASH", .stage = "todo", .created_at = "2026-09-04T00:00:00Z",
          .archived_at = "2026-09-07T00:00:00Z", .position = "a1"});
    seed({.id = "SEALED", .stage = "done", .created_at = "2026-09-04T00:00:00Z",
          .sealed_at = "2026-09-08T00:00:00Z", .position = "a0"});
  }
  void seed(const ItemSeed& item) { testing::seed_item(space, item); }
  TestSpace space;
};

// The inbox runs from oldest to newest and the live ideas from newest to oldest, with inbox and
// filed ideas mixed by creation time. The recycle bin starts with the idea archived last, and
// leaves out TASK_TRASH although it was archived later still.
TEST_F(IdeaListsTest, EachListTakesItsRowsInItsOrder) {
  std::vector<std::string> inbox;
  for (const auto& row : must(inbox_items(space.conn))) inbox.push_back(row.id);
  EXPECT_EQ(inbox, (std::vector<std::string>{"IN1", "IN2", "IN3"}));
  EXPECT_EQ(ids_of(must(live_ideas(space.conn))),
            (std::vector<std::string>{"IN3", "IN2", "FILED", "IN1"}));
  EXPECT_EQ(ids_of(must(filed_items(space.conn))), (std::vector<std::string>{"FILED"}));
  EXPECT_EQ(ids_of(must(idea_trash(space.conn))),
            (std::vector<std::string>{"TRASH_NEW", "TRASH_OLD"}));
}

// Topics with a position come first, in position order, so a0 stands before a1. Those without one
// follow by updated_at, the January topic before the February one.
TEST_F(IdeaListsTest, OrganizedRowsCarryTheirTopicsInTopicOrder) {
  testing::seed_topic(space, {.id = "T_NOPOS_OLD", .title = "old", .updated_at = "2026-01-01T00:00:00Z"});
  testing::seed_topic(space, {.id = "T_NOPOS_NEW", .title = "new", .updated_at = "2026-02-01T00:00:00Z"});
  testing::seed_topic(space, {.id = "T_B", .title = "b", .position = "a1", .color = "#00ff00"});
  testing::seed_topic(space, {.id = "T_A", .title = "a", .position = "a0"});
  // Linked in yet another order, so the order of the links cannot produce the expected list by
  // chance.
  for (const char* topic : {"T_NOPOS_NEW", "T_B", "T_NOPOS_OLD", "T_A"}) {
    testing::seed_link(space, "FILED", topic);
  }
  testing::seed_link(space, "IN1", "T_B");
  testing::seed_link(space, "TASK", "T_A");  // not listed: its link must not leak

  auto rows = must(live_ideas(space.conn));
  ASSERT_EQ(rows.size(), 4u);
  // Newest first puts FILED at index 2, after IN3 and IN2; the size assertion above keeps these
  // indexes in range.
  const OrganizedRow& filed = rows[2];
  EXPECT_EQ(filed.id, "FILED");
  EXPECT_EQ(filed.stage, "filed");
  EXPECT_EQ(filed.born_device, space.clock.device_id);
  EXPECT_EQ(filed.topics, (std::vector<TagRef>{{"T_A", "a", std::nullopt},
                                                {"T_B", "b", "#00ff00"},
                                                {"T_NOPOS_OLD", "old", std::nullopt},
                                                {"T_NOPOS_NEW", "new", std::nullopt}}));
  EXPECT_EQ(rows[3].topics, (std::vector<TagRef>{{"T_B", "b", "#00ff00"}}));
  // IN3 has no links and is still listed, with an empty topic list.
  EXPECT_TRUE(rows[0].topics.empty());
}

// The probes do not filter as the lists do: they find a live task, an archived idea and a sealed
// task alike. The content "idea" is the text a seed gets when SetUp names none.
TEST_F(IdeaListsTest, ProbesReadTheAxesOfAnyItem) {
  EXPECT_EQ(must(item_stage(space.conn, "TASK")), "todo");
  auto state = must(item_state(space.conn, "TRASH_NEW"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stage, "filed");
  EXPECT_TRUE(state->archived);
  auto axes = must(item_axes(space.conn, "SEALED"));
  ASSERT_TRUE(axes);
  EXPECT_EQ(axes->stage, "done");
  EXPECT_FALSE(axes->archived);
  EXPECT_TRUE(axes->sealed);
  EXPECT_EQ(must(current_content(space.conn, "IN1")), "idea");
}

// A guard looks at both stage and archive state. Filing needs a live inbox idea, unfiling a live
// filed one, purging an archived idea, and deletion a live inbox idea, so a filed idea must go
// another way. Tasks are refused in whatever state the table tries them.
TEST_F(IdeaListsTest, GuardedWritesChangeOnlyRowsInTheRightState) {
  struct Case {
    const char* name;
    // Returns the number of rows changed, which is compared with expected.
    std::function<Result<int64_t>(db::Connection&)> write;
    int64_t expected;
  };
  const Case cases[] = {
      {"archive live inbox idea", [](auto& c) { return archive_idea(c, "IN1"); }, 1},
      {"archive live filed idea", [](auto& c) { return archive_idea(c, "FILED"); }, 1},
      {"archive archived idea", [](auto& c) { return archive_idea(c, "TRASH_OLD"); }, 0},
      {"archive task", [](auto& c) { return archive_idea(c, "TASK"); }, 0},
      {"archive unknown", [](auto& c) { return archive_idea(c, "NOPE"); }, 0},
      {"restore archived idea", [](auto& c) { return restore_idea(c, "TRASH_NEW"); }, 1},
      {"restore live idea", [](auto& c) { return restore_idea(c, "IN1"); }, 0},
      {"restore archived task", [](auto& c) { return restore_idea(c, "TASK_TRASH"); }, 0},
      {"file inbox idea", [](auto& c) { return file_inbox_item(c, "IN1"); }, 1},
      {"file filed idea", [](auto& c) { return file_inbox_item(c, "FILED"); }, 0},
      {"file archived inbox idea", [](auto& c) { return file_inbox_item(c, "TRASH_OLD"); }, 0},
      {"unfile filed idea", [](auto& c) { return unfile_item(c, "FILED"); }, 1},
      {"unfile inbox idea", [](auto& c) { return unfile_item(c, "IN1"); }, 0},
      {"unfile archived filed idea", [](auto& c) { return unfile_item(c, "TRASH_NEW"); }, 0},
      {"purge archived idea", [](auto& c) { return purge_archived_idea(c, "TRASH_OLD"); }, 1},
      {"purge live idea", [](auto& c) { return purge_archived_idea(c, "IN1"); }, 0},
      {"purge archived task", [](auto& c) { return purge_archived_idea(c, "TASK_TRASH"); }, 0},
      {"delete inbox idea", [](auto& c) { return delete_inbox_idea(c, "IN1"); }, 1},
      {"delete filed idea", [](auto& c) { return delete_inbox_idea(c, "FILED"); }, 0},
      {"delete archived inbox idea", [](auto& c) { return delete_inbox_idea(c, "TRASH_OLD"); }, 0},
      {"empty idea recycle bin", [](auto& c) { return purge_idea_trash(c); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets the seeded rows back afterwards. Without this, the first case would leave IN1
    // archived and "file inbox idea" would then count 0 instead of 1.
    ASSERT_TRUE(space.conn.exec("SAVEPOINT each_case").ok());
    const auto before = testing::snapshot(space.conn);
    EXPECT_EQ(must(c.write(space.conn)), c.expected);
    // A count of 0 alone would not show a side effect on other rows, so the snapshot must match as
    // well.
    if (c.expected == 0) {
      EXPECT_EQ(testing::snapshot(space.conn), before);
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE is needed to close
    // it before the next case opens one of the same name.
    ASSERT_TRUE(space.conn.exec("ROLLBACK TO each_case; RELEASE each_case").ok());
  }
}

TEST_F(IdeaListsTest, ArchiveAndRestoreKeepTheStage) {
  EXPECT_EQ(must(archive_idea(space.conn, "FILED")), 1);
  EXPECT_EQ(must(archive_idea(space.conn, "FILED")), 0);
  // The comparison yields 1 when both times are equal, so "filed 1" means the stage was kept and
  // archiving stamped both columns with one time.
  EXPECT_EQ(testing::scalar(space.conn,
                            "SELECT stage || ' ' || (archived_at = updated_at) FROM items "
                            "WHERE id = 'FILED'"),
            "filed 1");
  EXPECT_EQ(must(restore_idea(space.conn, "FILED")), 1);
  EXPECT_EQ(testing::scalar(space.conn, "SELECT stage || ' ' || (archived_at IS NULL) FROM items "
                                        "WHERE id = 'FILED'"),
            "filed 1");
}

TEST_F(IdeaListsTest, ContentUpdateKeepsARevisionOnlyWhenTheTextChanges) {
  // Saving the same text still counts as one row and moves updated_at, but adds no revision.
  EXPECT_EQ(must(update_item_content(space.conn, "IN1", "idea")), 1);
  EXPECT_NE(testing::scalar(space.conn, "SELECT updated_at FROM items WHERE id = 'IN1'"),
            "2026-09-01T00:00:00Z");
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM item_revisions"), 0);
  // No stage guard: a task's title is its content.
  EXPECT_EQ(must(update_item_content(space.conn, "TASK", "renamed")), 1);
  // The revision holds the text from before the change, here the seeded "idea", and not "renamed".
  EXPECT_EQ(testing::scalar(space.conn, "SELECT content FROM item_revisions WHERE item_id = 'TASK'"),
            "idea");
  EXPECT_EQ(must(update_item_content(space.conn, "NOPE", "x")), 0);
}

}  // namespace
}  // namespace quorvel::repo
