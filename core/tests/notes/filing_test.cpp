/*
 * Exercises filing an idea under a topic and taking a topic off again, against a seeded space with
 * one item per relevant state. Each successful call is judged by the rows it leaves and by the ops
 * it logs, since other devices learn of the change through the ops. Refused calls must leave the
 * space as it was. The seeds log no ops, so the expected op lists hold just what the calls under
 * test wrote.
 */
#include "notes/filing.h"

#include <gtest/gtest.h>

#include <functional>

#include "notes/notebook_fixture.h"

namespace quorvel::notes {
namespace {

using testing::TestSpace;

using testing::must;

using testing::must_ok;

std::string stage_of(TestSpace& space, const std::string& id) {
  return testing::scalar(space.conn, "SELECT stage FROM items WHERE id = '" + id + "'");
}

class FilingTest : public ::testing::Test {
 protected:
  // READ holds the highest topic key, a3, although WRITE is seeded after it, so a new topic placed
  // by insertion order rather than by key would be noticed. FILED starts with exactly one link,
  // which the removal tests depend on.
  void SetUp() override {
    testing::seed_item(space, {.id = "INBOX"});
    testing::seed_item(space, {.id = "FILED", .stage = "filed"});
    testing::seed_item(space, {.id = "TRASHED", .stage = "filed", .archived_at = "2026-09-02T00:00:00Z"});
    testing::seed_item(space, {.id = "TASK", .stage = "todo", .position = "a0"});
    testing::seed_topic(space, {.id = "READ", .title = "读书", .position = "a3"});
    testing::seed_topic(space, {.id = "WRITE", .title = "写作", .position = "a1"});
    testing::seed_link(space, "FILED", "READ");
  }
  TestSpace space;
};

TEST_F(FilingTest, InboxIdeaUnderANewTitle) {
  // The title is trimmed before it is stored, and the new topic goes after the highest key: a3 is
  // taken, so it gets a4.
  std::string topic = must(file_to_topic(space.conn, space.clock, "INBOX", std::nullopt, "  新题  "));
  EXPECT_EQ(stage_of(space, "INBOX"), "filed");
  EXPECT_EQ(testing::scalar(space.conn, "SELECT title || ' ' || position FROM topics WHERE id = '" + topic + "'"),
            "新题 a4");
  // The creation time comes from the running clock, so it is read back from the row to build the
  // expected op.
  const std::string created =
      testing::scalar(space.conn, "SELECT created_at FROM topics WHERE id = '" + topic + "'");
  // The order is part of the check: stage, topic, topic position, then the link, which names a
  // topic already created by an earlier op. The position travels as its own set_field because the
  // create payload does not carry it.
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                R"(item INBOX set_field {"field":"stage","value":"filed"})",
                "topic " + topic + R"( create {"created_at":")" + created + R"(","title":"新题"})",
                "topic " + topic + R"( set_field {"field":"position","value":"a4"})",
                "link INBOX:" + topic + R"( link_add {"item_id":"INBOX","topic_id":")" + topic + R"("})"}));
}

TEST_F(FilingTest, AnExistingTitleIsUsedAsItIs) {
  // The padded title is trimmed and then matches READ, so its id is returned and the topic count
  // stays at the two seeded ones.
  EXPECT_EQ(must(file_to_topic(space.conn, space.clock, "INBOX", std::nullopt, " 读书 ")), "READ");
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM topics"), 2);
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(item INBOX set_field {"field":"stage","value":"filed"})",
                                      R"(link INBOX:READ link_add {"item_id":"INBOX","topic_id":"READ"})"}));
}

TEST_F(FilingTest, AFiledIdeaUnderASecondTopicOnlyGainsTheLink) {
  // FILED is already in the filed stage, so no set_field op is expected beside the link.
  EXPECT_EQ(must(file_to_topic(space.conn, space.clock, "FILED", "WRITE", std::nullopt)), "WRITE");
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(link FILED:WRITE link_add {"item_id":"FILED","topic_id":"WRITE"})"}));
}

TEST_F(FilingTest, FilingUnderATopicTheIdeaCarriesFilesItWithoutASecondLink) {
  // Filed already under it: nothing changes and no op is written.
  EXPECT_EQ(must(file_to_topic(space.conn, space.clock, "FILED", "READ", std::nullopt)), "READ");
  EXPECT_EQ(testing::op_lines(space.conn), std::vector<std::string>{});
  // An inbox idea that sync left with a link: it is filed, the link kept.
  testing::seed_link(space, "INBOX", "WRITE");
  EXPECT_EQ(must(file_to_topic(space.conn, space.clock, "INBOX", "WRITE", std::nullopt)), "WRITE");
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{R"(item INBOX set_field {"field":"stage","value":"filed"})"}));
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM item_topic WHERE item_id = 'INBOX'"), 1);
  EXPECT_EQ(stage_of(space, "INBOX"), "filed");
}

TEST_F(FilingTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(TestSpace&)> call;
    std::string message;
  };
  // All cases run on the same space, which works because each must leave it unchanged. The task
  // with a new title guards against a topic being created before the refusal. The unknown topic is
  // the case where the stage has already been changed when the failure is found, so it needs a
  // real rollback.
  const Case cases[] = {
      {"both a topic and a title",
       [](auto& s) { return file_to_topic(s.conn, s.clock, "INBOX", "READ", "x"); },
       "必须且只能指定一个主题(已有 id 或新标题)"},
      {"neither", [](auto& s) { return file_to_topic(s.conn, s.clock, "INBOX", std::nullopt, std::nullopt); },
       "必须且只能指定一个主题(已有 id 或新标题)"},
      {"blank title", [](auto& s) { return file_to_topic(s.conn, s.clock, "INBOX", std::nullopt, " \n "); },
       "新主题标题不能为空"},
      {"unknown item", [](auto& s) { return file_to_topic(s.conn, s.clock, "NOPE", "READ", std::nullopt); },
       "灵感不存在"},
      {"idea in the recycle bin",
       [](auto& s) { return file_to_topic(s.conn, s.clock, "TRASHED", "WRITE", std::nullopt); },
       "回收站中的条目不能归类"},
      {"task", [](auto& s) { return file_to_topic(s.conn, s.clock, "TASK", "READ", std::nullopt); },
       "只有灵感可以归类到标签"},
      {"task under a new title",
       [](auto& s) { return file_to_topic(s.conn, s.clock, "TASK", std::nullopt, "新"); },
       "只有灵感可以归类到标签"},
      {"unknown topic rolls back the stage change",
       [](auto& s) { return file_to_topic(s.conn, s.clock, "INBOX", "GONE", std::nullopt); },
       "主题 GONE 不存在,已回滚"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, c.call(space), c.message);
  }
}

TEST_F(FilingTest, RemovingTheOnlyTopicSendsTheIdeaBackToTheInbox) {
  // The link was seeded without a link_add op, so the removal has none to name and observed is
  // empty. The stage op follows the link removal because losing the last topic is what sends the
  // idea back.
  must_ok(remove_topic(space.conn, space.clock, "FILED", "READ"));
  EXPECT_EQ(stage_of(space, "FILED"), "inbox");
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                R"(link FILED:READ link_remove {"item_id":"FILED","observed":[],"topic_id":"READ"})",
                R"(item FILED set_field {"field":"stage","value":"inbox"})"}));
}

TEST_F(FilingTest, RemovingOneOfSeveralTopicsKeepsTheStage) {
  // Adds the second topic through the operation, not a seed, so that a link_add op exists for the
  // removal to observe.
  must(file_to_topic(space.conn, space.clock, "FILED", "WRITE", std::nullopt));
  must_ok(remove_topic(space.conn, space.clock, "FILED", "WRITE"));
  EXPECT_EQ(stage_of(space, "FILED"), "filed");
  auto ops = testing::ops(space.conn);
  // Stops the test here on a wrong count, since the next line indexes both ops.
  ASSERT_EQ(ops.size(), 2u);
  // The removal names the op id of the link_add it saw, tying it to that particular addition.
  EXPECT_EQ(ops[1].payload()["observed"], nlohmann::json::array({ops[0].op_id}));

  // An inbox idea with a link keeps its stage too.
  testing::seed_link(space, "INBOX", "READ");
  // This takes the idea's only topic, yet its stage is already inbox, so the count grows by one,
  // from 2 to 3, with no stage op.
  must_ok(remove_topic(space.conn, space.clock, "INBOX", "READ"));
  EXPECT_EQ(stage_of(space, "INBOX"), "inbox");
  EXPECT_EQ(testing::ops(space.conn).size(), 3u);
}

TEST_F(FilingTest, RemovingAMissingLinkSucceedsAndWritesNothing) {
  // The link FILED to WRITE does not exist. The call must still report success, so a caller may
  // repeat a removal.
  const auto before = testing::snapshot(space.conn);
  must_ok(remove_topic(space.conn, space.clock, "FILED", "WRITE"));
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST_F(FilingTest, RemovalRefusals) {
  // Without this link a call that skipped the stage check could look like the harmless removal of
  // a missing link. TRASHED has no link at all, so its refusal also shows that the recycle bin is
  // checked before a missing link counts as success.
  testing::seed_link(space, "TASK", "READ");
  EXPECT_REFUSED_UNCHANGED(space, remove_topic(space.conn, space.clock, "NOPE", "READ"), "灵感不存在");
  EXPECT_REFUSED_UNCHANGED(space, remove_topic(space.conn, space.clock, "TRASHED", "READ"),
                           "回收站中的条目不能改标签");
  EXPECT_REFUSED_UNCHANGED(space, remove_topic(space.conn, space.clock, "TASK", "READ"),
                           "只有灵感可以在这里去标签(任务请在看板去标签)");
}

}  // namespace
}  // namespace quorvel::notes
