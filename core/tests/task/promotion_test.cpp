#include "notes/promotion.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "repo/content_limit.h"
#include "repo/tasks.h"
#include "task/task_fixture.h"

namespace quorvel::notes {
namespace {

using nlohmann::json;
using task_testing::field;
using task_testing::idea;
using task_testing::kSeededAt;
using task_testing::must;
using task_testing::must_ok;
using task_testing::seed_card;
using task_testing::TestSpace;
using Lines = std::vector<std::string>;

// Non-ASCII text stays as it is, because dump() does not escape it by default. Expected titles can
// thus be written directly in the tests.
std::string set_line(const std::string& id, const char* name, const json& value) {
  return "item " + id + " set_field " + json{{"field", name}, {"value", value}}.dump();
}

// Counts revisions of the whole space, not of one item, so it suits a test with a single card.
int64_t revisions(TestSpace& space) {
  return task_testing::count_rows(space, "SELECT COUNT(*) FROM item_revisions");
}

TEST(PromoteTest, WithItsOwnTextTwoOpsAndNoRevision) {
  TestSpace space;
  seed_card(space, idea("IDEA"));
  // The title trims to 灵感, the text the seeded idea already has. Promotion then skips the content
  // write, which is why no content op and no revision follow.
  EXPECT_EQ(must(promote_to_task(space.conn, space.clock, "IDEA", " 灵感 ")), "IDEA");
  EXPECT_EQ(field(space, "IDEA", "stage || ' ' || position || ' ' || content"), "todo a0 灵感");
  EXPECT_EQ(field(space, "IDEA", "created_at || born_stage"), std::string(kSeededAt) + "inbox");
  EXPECT_EQ(revisions(space), 0);
  EXPECT_EQ(testing::op_lines(space.conn),
            (Lines{set_line("IDEA", "stage", "todo"), set_line("IDEA", "position", "a0")}));
}

TEST(PromoteTest, WithANewTitleContentThenStageThenPosition) {
  TestSpace space;
  seed_card(space, {.id = "TASK", .position = "a0"});
  seed_card(space, idea("IDEA", "filed"));
  task_testing::seed_topic(space, "TP", "标签", "a0");
  task_testing::seed_link(space, "IDEA", "TP");
  must(promote_to_task(space.conn, space.clock, "IDEA", "新标题"));
  EXPECT_EQ(field(space, "IDEA", "content || ' ' || position"), "新标题 Zz");
  // The revision keeps the text that was replaced, not the new title. Filtering on both item and
  // content makes a count of 1 prove that.
  EXPECT_EQ(task_testing::count_rows(
                space, "SELECT COUNT(*) FROM item_revisions WHERE item_id = 'IDEA' AND content = '灵感'"),
            1);
  // The order is part of the contract: content first, then stage, then position.
  EXPECT_EQ(testing::op_lines(space.conn),
            (Lines{set_line("IDEA", "content", "新标题"), set_line("IDEA", "stage", "todo"),
                   set_line("IDEA", "position", "Zz")}));
  // The first card of todo, still carrying its topic.
  auto cards = must(repo::list_tasks(space.conn));
  // Fatal on purpose, since the lines below index into the vector.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].id, "IDEA");
  ASSERT_EQ(cards[0].topics.size(), 1u);
  EXPECT_EQ(cards[0].topics[0].id, "TP");
}

TEST(PromoteTest, EachPromotedIdeaGoesBeforeTheLast) {
  TestSpace space;
  seed_card(space, idea("FIRST"));
  seed_card(space, idea("SECOND"));
  must(promote_to_task(space.conn, space.clock, "FIRST", "灵感"));
  must(promote_to_task(space.conn, space.clock, "SECOND", "灵感"));
  EXPECT_EQ(field(space, "FIRST", "position"), "a0");
  EXPECT_EQ(field(space, "SECOND", "position"), "Zz");
  EXPECT_EQ(must(repo::column_task_ids(space.conn, "todo")), (Lines{"SECOND", "FIRST"}));
}

TEST(PromoteTest, Refusals) {
  TestSpace space;
  seed_card(space, idea("IDEA"));
  auto in_bin = idea("IDEA_BIN", "filed");
  in_bin.archived_at = kSeededAt;
  seed_card(space, in_bin);
  seed_card(space, {.id = "TASK"});
  // Fails two conditions at once: it is in the bin and it is already a task. The expected message
  // fixes which check runs first.
  seed_card(space, {.id = "TASK_BIN", .archived_at = kSeededAt});
  struct Case {
    const char* name;
    const char* id;
    std::string title;
    std::string message;
  };
  // The long title is one byte over the limit, and 'z' takes one byte, hence 204801 in the
  // message. The idea in the bin gets a new title because a successful promotion writes content
  // first; the snapshot would catch a changed text or a stray revision.
  const Case cases[] = {
      {"blank title", "IDEA", " \n\t", "待办标题不能为空"},
      {"title over the limit", "IDEA", std::string(repo::CONTENT_MAX_BYTES + 1, 'z'),
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"unknown id", "NOSUCH", "题", "灵感不存在"},
      {"idea in the recycle bin, with a new title", "IDEA_BIN", "新题", "回收站中的条目不能转为待办"},
      {"task in the recycle bin: the bin comes first", "TASK_BIN", "题", "回收站中的条目不能转为待办"},
      {"already a task", "TASK", "新题", "只有灵感(未归类/已归类)可以转为待办"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, promote_to_task(space.conn, space.clock, c.id, c.title), c.message);
  }
}

TEST(RevertTest, BackToFiledWithTopicsOrToTheInboxWithout) {
  struct Case {
    const char* name;
    bool with_topic;
    const char* stage;
  };
  // Both cases seed the topic, and only the link differs, so the resulting stage can depend on
  // nothing but the link. A new space for each case lets both reuse the id TASK.
  for (const Case& c : {Case{"with a topic", true, "filed"}, Case{"without topics", false, "inbox"}}) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    seed_card(space, {.id = "TASK", .content = "标题", .due_on = "2026-10-01", .priority = 2});
    task_testing::seed_topic(space, "TP", "标签", "a0");
    if (c.with_topic) task_testing::seed_link(space, "TASK", "TP");
    must_ok(revert_task_to_inbox(space.conn, space.clock, "TASK"));
    EXPECT_EQ(field(space, "TASK", "stage"), c.stage);
    EXPECT_EQ(field(space, "TASK", "content"), "标题");
    // coalesce returns its first non-null argument, so a single NULL here proves that position,
    // due_on and priority are all empty.
    EXPECT_EQ(field(space, "TASK", "coalesce(position, due_on, priority)"), "NULL");
    // The stage comes first, then one op for each cleared field. The seed fills all three fields,
    // so each of them has something to clear.
    EXPECT_EQ(testing::op_lines(space.conn),
              (Lines{set_line("TASK", "stage", c.stage), set_line("TASK", "position", nullptr),
                     set_line("TASK", "due_on", nullptr), set_line("TASK", "priority", nullptr)}));
  }
}

TEST(RevertTest, APromotedIdeaGoesBackWhereItCameFrom) {
  TestSpace space;
  seed_card(space, idea("IDEA"));
  must(promote_to_task(space.conn, space.clock, "IDEA", "灵感"));
  must_ok(revert_task_to_inbox(space.conn, space.clock, "IDEA"));
  // The coalesce is needed because joining with NULL gives NULL in SQL, which would hide the stage
  // as well.
  EXPECT_EQ(field(space, "IDEA", "stage || ' ' || coalesce(position, '-')"), "inbox -");
}

TEST(RevertTest, Refusals) {
  TestSpace space;
  seed_card(space, {.id = "DOING", .stage = "doing"});
  seed_card(space, {.id = "BIN", .archived_at = kSeededAt});
  seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
  seed_card(space, idea("IDEA"));
  // Shared by four cases: a task in the bin, a sealed one, an idea and an unknown id. Only a live
  // task in the wrong column gets a message about the column.
  const char* gone = "任务不存在或在回收站,无法撤回";
  const std::pair<const char*, std::string> cases[] = {
      {"DOING", "只有「待办」中的任务可以撤回为灵感"},
      {"BIN", gone},
      {"SEALED", gone},
      {"IDEA", gone},
      {"NOSUCH", gone},
  };
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    EXPECT_REFUSED_UNCHANGED(space, revert_task_to_inbox(space.conn, space.clock, id), message);
  }
}

}  // namespace
}  // namespace quorvel::notes
