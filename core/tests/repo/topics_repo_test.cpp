/*
 * Checks the topic queries and writes against a real SQLite database, one TestSpace per test. Rows
 * are seeded directly, the repo functions run on the same connection, and results are compared as
 * id lists, row counts or database errors. The plain tests cover ordering and lookup of bare
 * topics. The fixture tests share one graph of topics and items, built so that links which are not
 * notes would disturb the expected order if a query let them through.
 */
#include "repo/topics.h"

#include <gtest/gtest.h>

#include "notes/notebook_fixture.h"

namespace quorvel::repo {
namespace {

using testing::TestSpace;

using testing::must;

std::vector<std::string> tree_ids(const std::vector<TopicTree>& trees) {
  std::vector<std::string> ids;
  for (const auto& tree : trees) ids.push_back(tree.id);
  return ids;
}

std::vector<std::string> note_ids(const TopicTree& tree) {
  std::vector<std::string> ids;
  for (const auto& note : tree.notes) ids.push_back(note.id);
  return ids;
}

TEST(TopicReposTest, NoTopicsGivesEmptyListsAndNoLastPosition) {
  TestSpace space;
  EXPECT_TRUE(must(all_topics(space.conn)).empty());
  EXPECT_TRUE(must(all_topics_with_notes(space.conn)).empty());
  EXPECT_TRUE(must(topics_with_notes(space.conn)).empty());
  EXPECT_FALSE(must(last_topic_position(space.conn)).has_value());
  EXPECT_TRUE(must(unpositioned_topic_ids(space.conn)).empty());
}

TEST(TopicReposTest, InsertedTopicsHaveNoPositionAndSortAfterPositionedOnes) {
  TestSpace space;
  testing::seed_topic(space, {.id = "LATE", .title = "late", .position = "b0"});
  testing::seed_topic(space, {.id = "EARLY", .title = "early", .position = "a5"});
  // The fixed January stamp makes this row older than the one insert_topic creates next, and the
  // older one is expected first among the topics without a position.
  testing::seed_topic(space, {.id = "OLD_UNPLACED", .title = "old", .updated_at = "2026-01-01T00:00:00Z"});
  std::string fresh = must(insert_topic(space.conn, "fresh"));

  auto topics = must(all_topics(space.conn));
  ASSERT_EQ(topics.size(), 4u);
  EXPECT_EQ(topics[0].id, "EARLY");
  EXPECT_EQ(topics[1].id, "LATE");
  EXPECT_EQ(topics[2].id, "OLD_UNPLACED");
  EXPECT_EQ(topics[3], (TopicRow{fresh, "fresh", std::nullopt, std::nullopt, std::nullopt}));
  // Positions are compared as text, so "b0" is beyond "a5"; the two topics without a position do
  // not hide it.
  EXPECT_EQ(must(last_topic_position(space.conn)), "b0");
  EXPECT_EQ(must(unpositioned_topic_ids(space.conn)), (std::vector<std::string>{"OLD_UNPLACED", fresh}));
  EXPECT_EQ(must(topic_position(space.conn, "EARLY")), "a5");
  EXPECT_FALSE(must(topic_position(space.conn, fresh)).has_value());
  // An unknown id and a topic without a position give the same empty result. A caller that must
  // tell them apart has to ask topic_exists.
  EXPECT_FALSE(must(topic_position(space.conn, "NOPE")).has_value());
}

TEST(TopicReposTest, TitleLookupIsExact) {
  TestSpace space;
  testing::seed_topic(space, {.id = "GO", .title = "Go"});
  EXPECT_EQ(must(topic_id_by_title(space.conn, "Go")), "GO");
  // The variants differ in case or by one blank at either end. "GO" is also the id of the row, so
  // this shows that ids are not matched as titles.
  for (const char* other : {"go", " Go", "Go ", "GO"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(must(topic_id_by_title(space.conn, other)).has_value());
  }
  // The third argument is the id to leave out, so a topic does not collide with its own title.
  // Once GO2 carries the same title, the lookup returns it; the table itself accepts two topics
  // with equal titles.
  EXPECT_FALSE(must(other_topic_id_by_title(space.conn, "Go", "GO")).has_value());
  testing::seed_topic(space, {.id = "GO2", .title = "Go"});
  EXPECT_EQ(must(other_topic_id_by_title(space.conn, "Go", "GO")), "GO2");
}

// Notes of a topic are its live filed ideas only; the newest note decides
// where a topic stands in topics_with_notes.
class TopicTreesTest : public ::testing::Test {
 protected:
  // Topics come first because item_topic has a foreign key to them. Positions run against the
  // seeding order (A is a2, B is a1), so a query that merely returned rows as inserted would fail.
  // INBOX, TASK and TRASHED each break one condition for being a note, and their 9 September
  // stamps are newer than those of the real notes, so counting one of them would move B ahead of
  // A.
  void SetUp() override {
    testing::seed_topic(space, {.id = "A", .title = "a", .position = "a2"});
    testing::seed_topic(space, {.id = "B", .title = "b", .position = "a1"});
    testing::seed_topic(space, {.id = "ONLY_OTHERS", .title = "others", .position = "a0"});
    testing::seed_topic(space, {.id = "EMPTY", .title = "empty"});
    seed({.id = "A_NEW", .stage = "filed", .created_at = "2026-09-05T00:00:00Z"}, {"A"});
    seed({.id = "B_OLD", .stage = "filed", .created_at = "2026-09-01T00:00:00Z"}, {"B"});
    seed({.id = "BOTH", .stage = "filed", .created_at = "2026-09-03T00:00:00Z"}, {"A", "B"});
    seed({.id = "INBOX", .created_at = "2026-09-09T00:00:00Z"}, {"ONLY_OTHERS", "B"});
    seed({.id = "TASK", .stage = "todo", .created_at = "2026-09-09T00:00:00Z", .position = "a0"},
         {"ONLY_OTHERS"});
    seed({.id = "TRASHED", .stage = "filed", .created_at = "2026-09-09T00:00:00Z",
          .archived_at = "2026-09-10T00:00:00Z"},
         {"ONLY_OTHERS", "B"});
  }
  // Inserts the item and then one link for each topic, so a single item can hang under several
  // topics, as BOTH does.
  void seed(const testing::ItemSeed& item, std::vector<std::string> topics) {
    testing::seed_item(space, item);
    for (const auto& topic : topics) testing::seed_link(space, item.id, topic);
  }
  TestSpace space;
};

TEST_F(TopicTreesTest, AllTopicsWithNotesKeepsTopicOrderAndEmptyTopics) {
  auto trees = must(all_topics_with_notes(space.conn));
  // a0, a1, a2, then the topic without a position. ONLY_OTHERS has three links and EMPTY has none,
  // yet both appear with an empty note list.
  EXPECT_EQ(tree_ids(trees), (std::vector<std::string>{"ONLY_OTHERS", "B", "A", "EMPTY"}));
  EXPECT_TRUE(trees[0].notes.empty());
  // Notes run newest first: BOTH is from 3 September, B_OLD from 1 September.
  EXPECT_EQ(note_ids(trees[1]), (std::vector<std::string>{"BOTH", "B_OLD"}));
  EXPECT_EQ(note_ids(trees[2]), (std::vector<std::string>{"A_NEW", "BOTH"}));
  EXPECT_EQ(trees[2].notes[0], (ItemRow{"A_NEW", "idea", "2026-09-05T00:00:00Z"}));
  EXPECT_EQ(trees[2].position, "a2");
}

TEST_F(TopicTreesTest, TopicsWithNotesOrderByNewestNote) {
  // A stands on A_NEW (5 September) and B on BOTH (3 September). Topics without notes are left out
  // here, unlike in all_topics_with_notes.
  EXPECT_EQ(tree_ids(must(topics_with_notes(space.conn))), (std::vector<std::string>{"A", "B"}));
  // An older idea filed under B does not move B ahead of A.
  seed({.id = "B_OLDER", .stage = "filed", .created_at = "2026-08-01T00:00:00Z"}, {"B"});
  EXPECT_EQ(tree_ids(must(topics_with_notes(space.conn))), (std::vector<std::string>{"A", "B"}));
  // A newer one does.
  seed({.id = "B_NEWEST", .stage = "filed", .created_at = "2026-09-06T00:00:00Z"}, {"B"});
  EXPECT_EQ(tree_ids(must(topics_with_notes(space.conn))), (std::vector<std::string>{"B", "A"}));
}

TEST_F(TopicTreesTest, ProbesAndItemIds) {
  EXPECT_TRUE(must(topic_exists(space.conn, "A")));
  EXPECT_FALSE(must(topic_exists(space.conn, "NOPE")));
  // Links are listed whatever the stage or archive state of the item, so a topic that shows no
  // notes can still have items attached.
  EXPECT_EQ(must(topic_item_ids(space.conn, "ONLY_OTHERS")),
            (std::vector<std::string>{"INBOX", "TASK", "TRASHED"}));
  EXPECT_TRUE(must(topic_item_ids(space.conn, "EMPTY")).empty());
  EXPECT_TRUE(must(item_has_tag(space.conn, "BOTH", "A")));
  EXPECT_FALSE(must(item_has_tag(space.conn, "A_NEW", "B")));
  EXPECT_TRUE(must(item_has_topic(space.conn, "TASK")));
  EXPECT_FALSE(must(item_has_topic(space.conn, "NOPE")));
}

TEST_F(TopicTreesTest, LinkingTwiceOrToAnUnknownTopicFailsWithTheDatabaseError) {
  Status again = link_item_topic(space.conn, "BOTH", "A");
  ASSERT_FALSE(again.ok());
  // The extended result code is kept, which lets callers tell a repeated link from an unknown
  // topic; the plain SQLITE_CONSTRAINT code would be the same for both.
  EXPECT_EQ(again.error().sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: item_topic.item_id, item_topic.topic_id");
  Status unknown = link_item_topic(space.conn, "BOTH", "NOPE");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().sqlite_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_TRUE(link_item_topic(space.conn, "A_NEW", "EMPTY").ok());
  EXPECT_EQ(must(unlink_item_topic(space.conn, "A_NEW", "EMPTY")), 1);
  // Removing a link that is already gone is not an error; the row count is what tells the caller.
  EXPECT_EQ(must(unlink_item_topic(space.conn, "A_NEW", "EMPTY")), 0);
}

TEST_F(TopicTreesTest, RepointMovesEveryLinkOnceAndCountsTheOldLinks) {
  // B holds B_OLD, BOTH, INBOX, TRASHED; A already holds BOTH.
  EXPECT_EQ(must(repoint_item_topic(space.conn, "B", "A")), 4);
  // Four old links become three new ones, because A already had BOTH; moving that link as it
  // stands would break the primary key. The list is in byte order of the ids: BOTH precedes B_OLD
  // as 'O' (0x4F) sorts before '_' (0x5F).
  EXPECT_EQ(must(topic_item_ids(space.conn, "A")),
            (std::vector<std::string>{"A_NEW", "BOTH", "B_OLD", "INBOX", "TRASHED"}));
  EXPECT_TRUE(must(topic_item_ids(space.conn, "B")).empty());
  EXPECT_TRUE(must(topic_exists(space.conn, "B")));  // the row itself stays
  EXPECT_EQ(must(repoint_item_topic(space.conn, "EMPTY", "A")), 0);
}

TEST_F(TopicTreesTest, WritesOfUnknownTopicsChangeNothing) {
  // A count of 0 alone would not reveal a write to some other row, so the whole content is
  // compared as well.
  const auto before = testing::snapshot(space.conn);
  EXPECT_EQ(must(rename_topic(space.conn, "NOPE", "x")), 0);
  EXPECT_EQ(must(touch_topic(space.conn, "NOPE")), 0);
  EXPECT_EQ(must(set_topic_color(space.conn, "NOPE", "#000000")), 0);
  EXPECT_EQ(must(set_topic_kind(space.conn, "NOPE", std::nullopt)), 0);
  EXPECT_EQ(must(set_topic_position(space.conn, "NOPE", "a0")), 0);
  EXPECT_EQ(must(delete_topic(space.conn, "NOPE")), 0);
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST_F(TopicTreesTest, RenameAndTouchRenewUpdatedAt) {
  EXPECT_EQ(must(rename_topic(space.conn, "A", "renamed")), 1);
  EXPECT_EQ(testing::scalar(space.conn, "SELECT title FROM topics WHERE id = 'A'"), "renamed");
  // The renewed stamp is checked only for being different from a fixed one, so the test does not
  // depend on the moment it runs.
  EXPECT_NE(testing::scalar(space.conn, "SELECT updated_at FROM topics WHERE id = 'A'"),
            "2026-09-01T00:00:00Z");
  EXPECT_EQ(must(touch_topic(space.conn, "B")), 1);
  EXPECT_NE(testing::scalar(space.conn, "SELECT updated_at FROM topics WHERE id = 'B'"),
            "2026-09-01T00:00:00Z");
}

}  // namespace
}  // namespace quorvel::repo
