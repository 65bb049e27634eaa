/*
 * Runs the topic operations, namely create, rename, colour, kind, reorder, delete and the healing
 * of missing positions, and compares both the topic rows and the op lines they leave. Rows are
 * seeded directly and produce no ops, so the log starts empty unless a test appends to it.
 * Positions are text keys that sort as strings, and much of the checking concerns which key a
 * topic receives. Refusals must leave rows, log and clock as they were.
 */
#include "notes/topics.h"

#include <gtest/gtest.h>

#include <functional>

#include "frindex/frindex.h"
#include "notes/notebook_fixture.h"
#include "oplog/append.h"
#include "oplog/writers.h"
#include "replay/value_checks.h"

namespace quorvel::notes {
namespace {

using testing::TestSpace;

using testing::must;

using testing::must_ok;

// Column names cannot be bound as SQL parameters, so the text is joined together here. A column
// without a value reads as the text NULL.
std::string column_of(TestSpace& space, const std::string& column, const std::string& id) {
  return testing::scalar(space.conn, "SELECT " + column + " FROM topics WHERE id = '" + id + "'");
}

TEST(CreateTopicTest, TrimmedTitleCreateOpThenPositionOp) {
  TestSpace space;
  std::string first = must(create_topic(space.conn, space.clock, "  读书  "));
  std::string second = must(create_topic(space.conn, space.clock, "写作"));
  EXPECT_EQ(column_of(space, "title", first), "读书");
  EXPECT_EQ(column_of(space, "position", first), "a0");
  EXPECT_EQ(column_of(space, "position", second), "a1");
  // The call chooses the id and the time itself, so the expected create op is put together from
  // what was stored.
  const std::string created = column_of(space, "created_at", first);
  auto lines = testing::op_lines(space.conn);
  // Every creation writes two ops, first create and then the position, so two topics give four
  // lines. The create op carries no position, which is why the second op is needed. The count must
  // hold before the lines are indexed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "topic " + first + R"( create {"created_at":")" + created + R"(","title":"读书"})");
  EXPECT_EQ(lines[1], "topic " + first + R"( set_field {"field":"position","value":"a0"})");
  EXPECT_EQ(lines[3], "topic " + second + R"( set_field {"field":"position","value":"a1"})");
}

TEST(CreateTopicTest, NewTopicGoesAfterTheGreatestKey) {
  TestSpace space;
  // Keys compare byte by byte, and Z comes after 3, so aZ is the greatest key although it belongs
  // to the first row inserted. A topic without a position, like NONE, does not count.
  testing::seed_topic(space, {.id = "HIGH", .title = "high", .position = "aZ"});
  testing::seed_topic(space, {.id = "LOW", .title = "low", .position = "a3"});
  testing::seed_topic(space, {.id = "NONE", .title = "none"});
  std::string id = must(create_topic(space.conn, space.clock, "new"));
  EXPECT_GT(column_of(space, "position", id), "aZ");
}

TEST(CreateTopicTest, TitlesAreUniqueAsExactText) {
  TestSpace space;
  must(create_topic(space.conn, space.clock, "读书"));
  // U+3000 is the full-width space, which is trimmed like an ordinary one. The title therefore
  // collides with the stored one, and the message quotes it in trimmed form.
  EXPECT_REFUSED_UNCHANGED(space, create_topic(space.conn, space.clock, " 读书\u3000"), "标签「读书」已存在");
  // Titles that differ only in case count as different, so both of these succeed.
  EXPECT_TRUE(create_topic(space.conn, space.clock, "Go").ok());
  EXPECT_TRUE(create_topic(space.conn, space.clock, "go").ok());
  EXPECT_REFUSED_UNCHANGED(space, create_topic(space.conn, space.clock, " \t "), "主题标题不能为空");
  // One byte above the limit of 204800, the smallest size that must be refused.
  EXPECT_REFUSED_UNCHANGED(space, create_topic(space.conn, space.clock, std::string(204'801, 't')),
                           "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
}

class TopicOpsTest : public ::testing::Test {
 protected:
  // The wide gap between a0 and a5 leaves room for a key in between, and UNPLACED stands for a
  // topic that cannot serve as a neighbour.
  void SetUp() override {
    testing::seed_topic(space, {.id = "A", .title = "alpha", .position = "a0"});
    testing::seed_topic(space, {.id = "B", .title = "beta", .position = "a5"});
    testing::seed_topic(space, {.id = "UNPLACED", .title = "unplaced"});
  }
  TestSpace space;
};

TEST_F(TopicOpsTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    // The space is passed in as an argument, so the lambdas need no capture.
    std::function<Status(TestSpace&)> call;
    std::string message;
  };
  // Two expected messages are computed by calling the lower-level check itself, so those rows test
  // that its error reaches the caller unchanged. The literal with the control character is split
  // in two because \x01b would be read as the single character 0x1b. Where both neighbours are
  // GONE, only the message about the previous one may appear, which fixes the order of the checks.
  const Case cases[] = {
      {"rename to another topic's title",
       [](auto& s) { return rename_topic(s.conn, s.clock, "A", " beta "); }, "标签「beta」已存在"},
      {"rename to blank", [](auto& s) { return rename_topic(s.conn, s.clock, "A", "  "); },
       "主题标题不能为空"},
      {"rename unknown", [](auto& s) { return rename_topic(s.conn, s.clock, "NOPE", "x"); },
       "更新主题失败:主题不存在,影响行数 0"},
      {"colour without #", [](auto& s) { return set_topic_color(s.conn, s.clock, "A", "1a2b3c"); },
       "颜色格式非法(应为 #RRGGBB):1a2b3c"},
      {"colour of five digits", [](auto& s) { return set_topic_color(s.conn, s.clock, "A", "#1a2b3"); },
       "颜色格式非法(应为 #RRGGBB):#1a2b3"},
      {"colour of seven digits",
       [](auto& s) { return set_topic_color(s.conn, s.clock, "A", "#1a2b3c4"); },
       "颜色格式非法(应为 #RRGGBB):#1a2b3c4"},
      {"colour beyond F", [](auto& s) { return set_topic_color(s.conn, s.clock, "A", "#1a2b3g"); },
       "颜色格式非法(应为 #RRGGBB):#1a2b3g"},
      {"colour of unknown topic",
       [](auto& s) { return set_topic_color(s.conn, s.clock, "NOPE", "#000000"); },
       "设置标签颜色失败:主题不存在,影响行数 0"},
      {"kind too long",
       [](auto& s) { return set_topic_kind(s.conn, s.clock, "A", std::string(101, 'k')); },
       "topic kind 超长(101 字节 > 上限 100)"},
      {"kind with a control character",
       [](auto& s) { return set_topic_kind(s.conn, s.clock, "A", "a\x01" "b"); },
       testing::error_of(replay::validate_topic_kind_value("a\x01" "b"))},
      {"kind of unknown topic",
       [](auto& s) { return set_topic_kind(s.conn, s.clock, "NOPE", "x"); },
       "设置标签类型失败:主题不存在,影响行数 0"},
      {"reorder unknown topic",
       [](auto& s) { return reorder_topic(s.conn, s.clock, "NOPE", std::nullopt, std::nullopt); },
       "标签不存在:NOPE"},
      {"reorder after an unplaced topic",
       [](auto& s) { return reorder_topic(s.conn, s.clock, "A", "UNPLACED", "B"); },
       "前一个标签已变化(不存在或未定序),已忽略本次排序,请重试"},
      {"reorder before a deleted topic",
       [](auto& s) { return reorder_topic(s.conn, s.clock, "A", "B", "GONE"); },
       "后一个标签已变化(不存在或未定序),已忽略本次排序,请重试"},
      {"previous neighbour is checked first",
       [](auto& s) { return reorder_topic(s.conn, s.clock, "A", "GONE", "GONE"); },
       "前一个标签已变化(不存在或未定序),已忽略本次排序,请重试"},
      {"neighbours out of order",
       [](auto& s) { return reorder_topic(s.conn, s.clock, "UNPLACED", "B", "A"); },
       testing::error_of(frindex::key_between("a5", "a0"))},
      {"delete unknown", [](auto& s) { return delete_topic(s.conn, s.clock, "NOPE"); },
       "删除主题失败:主题不存在,影响行数 0"},
  };
  // All cases run on the same space. This works because each refusal must leave it unchanged, so
  // no case can disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, c.call(space), c.message);
  }
}

TEST_F(TopicOpsTest, RenameToItsOwnTitleRenewsIt) {
  // After trimming, this is the title A already has. The uniqueness check must not count the topic
  // itself, and the rename is carried out in full: both a title op and an updated_at op are
  // written although the title stays the same.
  must_ok(rename_topic(space.conn, space.clock, "A", " alpha "));
  const std::string updated = column_of(space, "updated_at", "A");
  // The literal is the default time from the seed, so a difference proves that the rename set a
  // new one.
  EXPECT_NE(updated, "2026-09-01T00:00:00Z");
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(topic A set_field {"field":"title","value":"alpha"})",
                                      R"(topic A set_field {"field":"updated_at","value":")" +
                                          updated + R"("})"}));
}

TEST_F(TopicOpsTest, ColourIsStoredAsGivenAndClearedWithNull) {
  // Mixed case goes in and must come out unchanged, in the row as well as in the op.
  must_ok(set_topic_color(space.conn, space.clock, "A", "#1a2B3c"));
  EXPECT_EQ(column_of(space, "color", "A"), "#1a2B3c");
  must_ok(set_topic_color(space.conn, space.clock, "A", std::nullopt));
  EXPECT_EQ(column_of(space, "color", "A"), "NULL");
  // Setting a colour leaves updated_at at its seeded value, unlike a rename, and so each call
  // writes just one op.
  EXPECT_EQ(column_of(space, "updated_at", "A"), "2026-09-01T00:00:00Z");
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(topic A set_field {"field":"color","value":"#1a2B3c"})",
                                      R"(topic A set_field {"field":"color","value":null})"}));
}

TEST_F(TopicOpsTest, KindIsTrimmedAndABlankKindClearsIt) {
  must_ok(set_topic_kind(space.conn, space.clock, "A", " 工作\u3000"));
  EXPECT_EQ(column_of(space, "kind", "A"), "工作");
  // A kind made of spaces is empty after trimming and is stored as NULL, with the same null op
  // that std::nullopt gives further down. A blank title, by contrast, is refused.
  must_ok(set_topic_kind(space.conn, space.clock, "A", "   "));
  EXPECT_EQ(column_of(space, "kind", "A"), "NULL");
  // Exactly 100 bytes is still accepted; the refusal table covers 101.
  must_ok(set_topic_kind(space.conn, space.clock, "B", std::string(100, 'k')));
  must_ok(set_topic_kind(space.conn, space.clock, "B", std::nullopt));
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(topic A set_field {"field":"kind","value":"工作"})",
                                      R"(topic A set_field {"field":"kind","value":null})",
                                      R"(topic B set_field {"field":"kind","value":")" +
                                          std::string(100, 'k') + R"("})",
                                      R"(topic B set_field {"field":"kind","value":null})"}));
}

TEST_F(TopicOpsTest, ReorderPlacesBetweenTheNeighbours) {
  // Only the range is checked, as any key strictly between a0 and a5 puts the topic in the right
  // place.
  must_ok(reorder_topic(space.conn, space.clock, "UNPLACED", "A", "B"));
  const std::string between = column_of(space, "position", "UNPLACED");
  EXPECT_GT(between, "a0");
  EXPECT_LT(between, "a5");
  // With only a previous neighbour the range is open upwards, so A moves from a0 to some key
  // behind B's a5.
  must_ok(reorder_topic(space.conn, space.clock, "A", "B", std::nullopt));
  EXPECT_GT(column_of(space, "position", "A"), "a5");
  // With no neighbour the key of an open range, whatever the other keys.
  must_ok(reorder_topic(space.conn, space.clock, "B", std::nullopt, std::nullopt));
  // B had a5 and now gets a0, the key an empty list would start with. A left a0 in the step
  // before, so the two do not share a key here.
  EXPECT_EQ(column_of(space, "position", "B"), "a0");
  auto lines = testing::op_lines(space.conn);
  // Each move writes one position op for the moved topic alone; the neighbours keep their keys and
  // no updated_at op appears.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(topic UNPLACED set_field {"field":"position","value":")" + between + R"("})");
  EXPECT_EQ(lines[2], R"(topic B set_field {"field":"position","value":"a0"})");
}

TEST_F(TopicOpsTest, DeleteLeavesIdeasFiledWithoutTheLink) {
  testing::seed_item(space, {.id = "I1", .stage = "filed"});
  testing::seed_item(space, {.id = "I2", .stage = "filed"});
  testing::seed_link(space, "I1", "A");
  testing::seed_link(space, "I2", "A");
  must_ok(delete_topic(space.conn, space.clock, "A"));
  // Deleting writes a single tombstone and no link_remove for the two links, whose rows disappear
  // all the same. A merge, in contrast, logs every removed link.
  EXPECT_EQ(testing::op_lines(space.conn), (std::vector<std::string>{"topic A tombstone {}"}));
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM item_topic"), 0);
  // Both ideas keep the stage filed even though neither has a topic left.
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM items WHERE stage = 'filed'"), 2);
}

TEST(HealTopicPositionsTest, NothingToHealWritesNothing) {
  TestSpace space;
  testing::seed_topic(space, {.id = "A", .title = "a", .position = "a0"});
  // The snapshot covers rows, ops and the clock's watermark, so even an op that changed nothing
  // visible would be noticed.
  const auto before = testing::snapshot(space.conn);
  must_ok(heal_legacy_topic_positions(space.conn, space.clock));
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(HealTopicPositionsTest, UnplacedTopicsFollowTheLastOneOldestUpdateFirst) {
  TestSpace space;
  testing::seed_topic(space, {.id = "PLACED", .title = "p", .position = "a7"});
  // LATER is inserted before EARLIER, so following insertion order would give the wrong result.
  // Numbering goes on from the greatest existing key: a7 leads to a8 for EARLIER and a9 for LATER.
  testing::seed_topic(space, {.id = "LATER", .title = "l", .updated_at = "2026-09-02T00:00:00Z"});
  testing::seed_topic(space, {.id = "EARLIER", .title = "e", .updated_at = "2026-09-01T00:00:00Z"});
  must_ok(heal_legacy_topic_positions(space.conn, space.clock));
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(topic EARLIER set_field {"field":"position","value":"a8"})",
                                      R"(topic LATER set_field {"field":"position","value":"a9"})"}));
}

TEST(HealTopicPositionsTest, WithoutAnyPositionKeysStartAtA0) {
  TestSpace space;
  testing::seed_topic(space, {.id = "T3", .title = "3", .updated_at = "2026-09-03T00:00:00Z"});
  testing::seed_topic(space, {.id = "T1", .title = "1", .updated_at = "2026-09-01T00:00:00Z"});
  // T2B and T2A share one update time, and T2B is inserted first. The expected a1 for T2A and a2
  // for T2B shows that the id decides between equal times.
  testing::seed_topic(space, {.id = "T2B", .title = "2b", .updated_at = "2026-09-02T00:00:00Z"});
  testing::seed_topic(space, {.id = "T2A", .title = "2a", .updated_at = "2026-09-02T00:00:00Z"});
  must_ok(heal_legacy_topic_positions(space.conn, space.clock));
  EXPECT_EQ(testing::scalar(space.conn,
                            "SELECT group_concat(id || '=' || position, ' ') FROM "
                            "(SELECT id, position FROM topics ORDER BY position)"),
            "T1=a0 T2A=a1 T2B=a2 T3=a3");
}

// Topics left without a position by the migration that added positions:
// one this device created, one from before the op log (no create op) and
// one another device created. Without a sync configuration nothing can
// bring the other device's key, so all three are healed as always; in a
// space that syncs, the other device's topic waits for that device's op.
TEST(HealTopicPositionsTest, LegacyTopicsAreHealedAndAnotherDevicesWaitsWhereTheSpaceSyncs) {
  struct Case {
    const char* name;
    bool configured;
    const char* positions;
  };
  // The text lists topics by id, while keys are handed out by update time: PRELOG, FOREIGN, OWN.
  // Without sync that gives a0, a1 and a2. With sync FOREIGN is passed over and uses up no key, so
  // OWN receives a1.
  const Case cases[] = {
      {"without sync configuration", false, "FOREIGN=a1 OWN=a2 PRELOG=a0"},
      {"with sync configuration", true, "FOREIGN=NULL OWN=a1 PRELOG=a0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    if (c.configured) {
      // These rows are the only difference between the two cases, and with them in place the heal
      // treats the space as one that syncs.
      for (const char* key : {"account_id", "k_acc", "device_key", "server_url"}) {
        testing::must_exec(space.conn,
                           std::string("INSERT INTO sync_meta VALUES ('") + key + "', 'x')");
      }
    }
    testing::seed_topic(space, {.id = "PRELOG", .title = "p", .updated_at = "2026-09-01T00:00:00Z"});
    testing::seed_topic(space, {.id = "FOREIGN", .title = "f", .updated_at = "2026-09-02T00:00:00Z"});
    testing::seed_topic(space, {.id = "OWN", .title = "o", .updated_at = "2026-09-03T00:00:00Z"});
    // Seeding wrote no ops, so the origin of each topic is set up here, before the heal runs. OWN
    // gets a create op from this device and FOREIGN one from another, while PRELOG is left without
    // any.
    must_ok(oplog::topic_create(space.conn, space.clock, "OWN"));
    // The part of the stamp after its second hyphen is the device id, and it differs from the id
    // of this space. That is what marks FOREIGN as created elsewhere.
    must_ok(oplog::append_remote(
        space.conn, "01FFFFFFFFFFFFFFFFFFFFFFFF",
        "0018bcfe56800-00000000-0FFFFFFFFFFFFFFFFFFFFFFFFF", "topic", "FOREIGN", "create",
        {{"created_at", "2026-09-02T00:00:00Z"}, {"title", "f"}}, 1));
    must_ok(heal_legacy_topic_positions(space.conn, space.clock));
    EXPECT_EQ(testing::scalar(space.conn,
                              "SELECT group_concat(id || '=' || IFNULL(position, 'NULL'), ' ') "
                              "FROM (SELECT id, position FROM topics ORDER BY id)"),
              c.positions);
  }
}

TEST(HealTopicPositionsTest, AFailureRollsBackEveryHealedTopic) {
  TestSpace space;
  // T1 has the older update time and is healed first, so its position and op are already written
  // when the op for T2 is refused.
  testing::seed_topic(space, {.id = "T1", .title = "1", .updated_at = "2026-09-01T00:00:00Z"});
  testing::seed_topic(space, {.id = "T2", .title = "2", .updated_at = "2026-09-02T00:00:00Z"});
  // The second position op fails.
  testing::must_exec(space.conn,
                     "CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON oplog "
                     "WHEN NEW.entity_id = 'T2' BEGIN SELECT RAISE(ABORT, 'op log refused'); END");
  // RAISE(ABORT) undoes only the statement that failed. The work on T1 can therefore disappear
  // only if the heal runs as one transaction and rolls it back as a whole.
  EXPECT_REFUSED_UNCHANGED(space, heal_legacy_topic_positions(space.conn, space.clock),
                           "op log refused");
}

}  // namespace
}  // namespace quorvel::notes
