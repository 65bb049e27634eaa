/*
 * Checks merge_topics by its return value, by the rows it leaves and by the exact op lines it
 * writes. Each test gets a new space with the same four topics and five links, written straight
 * into the tables, so the op log holds only what the call under test added. Successful merges are
 * followed through the log in order, because the order of the ops is part of what is checked.
 * Refused merges go through a macro that compares the whole database before and after.
 */
#include "notes/merging.h"

#include <gtest/gtest.h>

#include "notes/notebook_fixture.h"

namespace quorvel::notes {
namespace {

using testing::TestSpace;

using testing::must;

// The inner query sorts first so that the joined text has a fixed order. A topic without links
// makes group_concat return NULL, and COALESCE turns that into an empty string, which scalar would
// otherwise report as the text NULL. The topic id is spliced into the SQL, so it must not contain
// a quote.
std::string items_of(TestSpace& space, const std::string& topic) {
  return testing::scalar(space.conn,
                         "SELECT COALESCE(group_concat(item_id, ','), '') FROM (SELECT item_id FROM "
                         "item_topic WHERE topic_id = '" + topic + "' ORDER BY item_id)");
}

// Sources A (items 1, 2) and B (items 2, 3) merged into T (item 3).
class MergeTest : public ::testing::Test {
 protected:
  // I2 sits in both sources and I3 in both B and T, so a merge of A and B meets a duplicate
  // between sources and one with the survivor. A and T have different colours, so a colour copied
  // from a source would show.
  void SetUp() override {
    for (const char* id : {"I1", "I2", "I3"}) testing::seed_item(space, {.id = id, .stage = "filed"});
    testing::seed_topic(space, {.id = "A", .title = "alpha", .position = "a0", .color = "#111111"});
    testing::seed_topic(space, {.id = "B", .title = "beta", .position = "a1"});
    testing::seed_topic(space, {.id = "T", .title = "target", .position = "a2", .color = "#222222"});
    testing::seed_topic(space, {.id = "OTHER", .title = "other", .position = "a3"});
    testing::seed_link(space, "I1", "A");
    testing::seed_link(space, "I2", "A");
    testing::seed_link(space, "I2", "B");
    testing::seed_link(space, "I3", "B");
    testing::seed_link(space, "I3", "T");
  }
  TestSpace space;
};

TEST_F(MergeTest, TheWorkedExampleOpForOp) {
  EXPECT_EQ(must(merge_topics(space.conn, space.clock, {"A", "B"}, "T", std::nullopt)), "T");
  // The merge picks its own time, so the expected last op has to be built from the value it
  // stored.
  const std::string updated = testing::scalar(space.conn, "SELECT updated_at FROM topics WHERE id = 'T'");
  // Sources are handled in the order given, with each one's links moved before its tombstone. I2
  // joins T during the pass over A, so the pass over B only removes its old link. I3 was in T from
  // the start and also gets no link_add. The renewed updated_at closes the list.
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                R"(link I1:A link_remove {"item_id":"I1","observed":[],"topic_id":"A"})",
                R"(link I1:T link_add {"item_id":"I1","topic_id":"T"})",
                R"(link I2:A link_remove {"item_id":"I2","observed":[],"topic_id":"A"})",
                R"(link I2:T link_add {"item_id":"I2","topic_id":"T"})",
                "topic A tombstone {}",
                R"(link I2:B link_remove {"item_id":"I2","observed":[],"topic_id":"B"})",
                R"(link I3:B link_remove {"item_id":"I3","observed":[],"topic_id":"B"})",
                "topic B tombstone {}",
                R"(topic T set_field {"field":"updated_at","value":")" + updated + R"("})",
            }));
  EXPECT_EQ(items_of(space, "T"), "I1,I2,I3");
  EXPECT_EQ(testing::scalar(space.conn, "SELECT group_concat(id, ',') FROM (SELECT id FROM topics ORDER BY id)"),
            "OTHER,T");
  // The survivor keeps its own colour, position and title.
  EXPECT_EQ(testing::scalar(space.conn, "SELECT title || color || position FROM topics WHERE id = 'T'"),
            "target#222222a2");
}

TEST_F(MergeTest, ANewTitleMayBeASourcesTitle) {
  // A still holds the title alpha when the call starts. Taking it over works because A is gone
  // before T is renamed, as the title op stands next to last, after the tombstone.
  EXPECT_EQ(must(merge_topics(space.conn, space.clock, {"A"}, "T", " alpha ")), "T");
  EXPECT_EQ(testing::scalar(space.conn, "SELECT title FROM topics WHERE id = 'T'"), "alpha");
  auto lines = testing::op_lines(space.conn);
  // Without this stop, a shorter list would make the unsigned size() - 2 wrap round and index far
  // outside the vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"(topic T set_field {"field":"title","value":"alpha"})");
  EXPECT_TRUE(lines.back().starts_with(R"(topic T set_field {"field":"updated_at")"));
}

TEST_F(MergeTest, RefusalsChangeNothing) {
  const std::vector<std::string> none;
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, none, "T", std::nullopt),
                           "没有要合并的源主题");
  // This list and the next each break two rules, which pins down how the list is walked. In A, T,
  // A the survivor turns up before the second A, while in A, A, T the repeat comes first, and the
  // earlier finding is the one reported.
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, {"A", "T", "A"}, "T", std::nullopt),
                           "存续主题不能同时是被合并的源主题");
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, {"A", "A", "T"}, "T", std::nullopt),
                           "源主题列表有重复");
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, {"A"}, "T", "  "),
                           "主题标题不能为空");
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, {"A"}, "GONE", std::nullopt),
                           "存续主题 GONE 不存在,已回滚");
  // The third source is missing: the first two stay untouched.
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, {"A", "B", "GONE"}, "T", std::nullopt),
                           "源主题 GONE 不存在,已回滚");
  // OTHER is neither a source nor the survivor, so its title is still taken after A has been
  // merged, unlike a source's title.
  EXPECT_REFUSED_UNCHANGED(space, merge_topics(space.conn, space.clock, {"A"}, "T", "other"),
                           "标签「other」已存在,已回滚");
}

TEST_F(MergeTest, ItemsInAnyStateAreRelinked) {
  testing::seed_item(space, {.id = "TASK", .stage = "todo", .position = "a0"});
  testing::seed_item(space, {.id = "TRASHED", .archived_at = "2026-09-02T00:00:00Z"});
  testing::seed_link(space, "TASK", "OTHER");
  testing::seed_link(space, "TRASHED", "OTHER");
  must(merge_topics(space.conn, space.clock, {"OTHER"}, "T", std::nullopt));
  // I3 comes from SetUp, and the two others moved over from OTHER although one is a task and the
  // other is archived.
  EXPECT_EQ(items_of(space, "T"), "I3,TASK,TRASHED");
  EXPECT_EQ(testing::scalar(space.conn, "SELECT stage FROM items WHERE id = 'TASK'"), "todo");
}

}  // namespace
}  // namespace quorvel::notes
