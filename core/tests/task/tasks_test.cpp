/*
 * Checks creating and editing live tasks: title, due day, priority and topics. Successful calls
 * are compared with the exact ops they append, including the cases that must append none. Some
 * input is refused by the code's own checks, while bad days and unknown topics surface as the
 * database's constraint errors, and the tests fix those texts as well. A shared fixture supplies
 * one card in each relevant state, and tables of cases run the refusals against it.
 */
#include "task/tasks.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "repo/content_limit.h"
#include "repo/tasks.h"
#include "task/task_fixture.h"

namespace quorvel::task {
namespace {

using nlohmann::json;
using task_testing::field;
using task_testing::kSeededAt;
using task_testing::must;
using task_testing::must_ok;
using task_testing::seed_card;
using task_testing::TestSpace;
using Lines = std::vector<std::string>;

// Numbers stay unquoted in the dump, so a priority of 3 ends in "value":3, while a title or a day
// is a quoted string.
std::string set_line(const std::string& id, const char* name, const json& value) {
  return "item " + id + " set_field " + json{{"field", name}, {"value", value}}.dump();
}

// The entity id of a link is the item and topic ids joined by a colon. Linking DOING to READ gives
// link DOING:READ link_add {"item_id":"DOING","topic_id":"READ"}.
std::string link_add_line(const std::string& item, const std::string& topic) {
  return "link " + item + ":" + topic + " link_add " +
         json{{"item_id", item}, {"topic_id", topic}}.dump();
}

// SQLite's text for the due_on constraint, whose two halves catch different input. For 2026-2-3
// date() returns NULL, and the IS NOT NULL part refuses it; the comparison alone would yield NULL,
// which a CHECK lets through. For 2026-02-30 date() rolls over to 2026-03-02, which differs from
// the stored text.
const std::string kCheckFailed =
    "CHECK constraint failed: due_on IS NULL OR (date(due_on) IS NOT NULL AND date(due_on) = "
    "due_on)";

// GoogleTest builds a new fixture object for each test, so every test starts from its own space
// holding these rows.
class TaskFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_card(space, {.id = "LIVE", .position = "a0"});
    seed_card(space, {.id = "DOING", .stage = "doing"});
    seed_card(space, {.id = "BIN", .archived_at = kSeededAt});
    seed_card(space, {.id = "SEALED", .stage = "done", .sealed_at = kSeededAt});
    seed_card(space, task_testing::idea("IDEA"));
    // The key a3 matters to the topic tests, where a new topic has to be placed after the last
    // existing one.
    task_testing::seed_topic(space, "READ", "读书", "a3");
  }
  TestSpace space;
};

// ---- create ----

TEST_F(TaskFieldsTest, ANewTaskHeadsTodoAndItsCreateOpCarriesTheFrontKey) {
  // The title is trimmed before it is stored. LIVE holds a0, so the front key is Zz.
  std::string first = must(create(space.conn, space.clock, "  写报告 \n", std::string_view("2026-10-01"),
                                  3, std::nullopt));
  EXPECT_EQ(field(space, first, "content || '|' || stage || '|' || position"), "写报告|todo|Zz");
  EXPECT_EQ(field(space, first, "created_at"), field(space, first, "updated_at"));
  auto ops = testing::ops(space.conn);
  // One op is the whole creation: the key, day and priority travel inside the create payload and
  // not as set_field ops after it.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity + " " + ops[0].entity_id + " " + ops[0].kind, "item " + first + " create");
  const json payload = ops[0].payload();
  EXPECT_EQ(payload["position"], "Zz");
  EXPECT_EQ(payload["stage"], "todo");
  EXPECT_EQ(payload["content"], "写报告");
  EXPECT_EQ(payload["due_on"], "2026-10-01");
  EXPECT_EQ(payload["priority"], 3);

  // Each new task goes before every other card of todo.
  std::string second = must(create(space.conn, space.clock, "第二", std::nullopt, std::nullopt, std::nullopt));
  // The front has moved to Zz, and the key before that is Zy. Keys can keep growing downwards
  // without rewriting the other cards.
  EXPECT_EQ(field(space, second, "position"), "Zy");
  auto todo = must(repo::column_task_ids(space.conn, "todo"));
  EXPECT_EQ(todo, (Lines{second, first, "LIVE"}));
}

TEST_F(TaskFieldsTest, ATopicGivenAtCreationIsLinkedAfterTheCreateOp) {
  std::string id = must(create(space.conn, space.clock, "带标签", std::nullopt, std::nullopt,
                               std::string_view("READ")));
  auto lines = testing::op_lines(space.conn);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // payload is left out here.
  EXPECT_EQ(lines[0].rfind("item " + id + " create ", 0), 0u);
  EXPECT_EQ(lines[1], link_add_line(id, "READ"));
}

TEST_F(TaskFieldsTest, CreateRefusals) {
  // One byte over the limit, as each 'x' takes one byte.
  const std::string too_long(repo::CONTENT_MAX_BYTES + 1, 'x');
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string_view> due;
    std::optional<int64_t> priority;
    std::optional<std::string_view> topic;
    std::string message;
  };
  const Case cases[] = {
      {"blank title", " \t\n\u3000", std::nullopt, std::nullopt, std::nullopt, "任务标题不能为空"},
      {"title over the limit", "  " + too_long + "  ", std::nullopt, std::nullopt, std::nullopt,
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"priority 0", "题", std::nullopt, 0, std::nullopt, "优先级只能是 1/2/3(低/中/高)或不设,收到 0"},
      {"priority 4", "题", std::nullopt, 4, std::nullopt, "优先级只能是 1/2/3(低/中/高)或不设,收到 4"},
      {"impossible day", "题", "2026-02-30", std::nullopt, std::nullopt, kCheckFailed},
      {"day without leading zeros", "题", "2026-2-3", std::nullopt, std::nullopt, kCheckFailed},
      {"unknown topic", "题", std::nullopt, std::nullopt, "NOSUCH", "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, create(space.conn, space.clock, c.title, c.due, c.priority, c.topic),
                             c.message);
  }
}

// ---- rename, due day, priority ----

TEST_F(TaskFieldsTest, FieldWritesAppendExactlyTheirOp) {
  // The space is a parameter because each case runs on a new one, not on the fixture's.
  struct Case {
    const char* name;
    std::function<Status(TestSpace&)> call;
    const char* column;
    std::string stored;
    std::string op;
  };
  // Renaming to the same title still appends an op, unlike a promotion with unchanged text, which
  // skips the content write. 2028 is a leap year, so its 29 February is a real day.
  const Case cases[] = {
      {"rename trims", [](TestSpace& s) { return rename(s.conn, s.clock, "DOING", " 新名 "); },
       "content", "新名", set_line("DOING", "content", "新名")},
      {"rename to the same title", [](TestSpace& s) { return rename(s.conn, s.clock, "DOING", "任务"); },
       "content", "任务", set_line("DOING", "content", "任务")},
      {"set a day", [](TestSpace& s) { return set_due(s.conn, s.clock, "DOING", "2028-02-29"); },
       "due_on", "2028-02-29", set_line("DOING", "due_on", "2028-02-29")},
      {"clear the day", [](TestSpace& s) { return set_due(s.conn, s.clock, "DOING", std::nullopt); },
       "due_on", "NULL", set_line("DOING", "due_on", nullptr)},
      {"set a priority", [](TestSpace& s) { return set_priority(s.conn, s.clock, "DOING", 3); },
       "priority", "3", set_line("DOING", "priority", 3)},
      {"clear the priority", [](TestSpace& s) { return set_priority(s.conn, s.clock, "DOING", std::nullopt); },
       "priority", "NULL", set_line("DOING", "priority", nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace fresh;
    // Both optional fields start out filled, so the clearing cases have something to remove and
    // setting priority 3 is a visible change from 1.
    seed_card(fresh, {.id = "DOING", .stage = "doing", .due_on = "2026-10-01", .priority = 1});
    must_ok(c.call(fresh));
    EXPECT_EQ(field(fresh, "DOING", c.column), c.stored);
    // Each field write must also move updated_at away from the seeded time.
    EXPECT_NE(field(fresh, "DOING", "updated_at"), kSeededAt);
    EXPECT_EQ(testing::op_lines(fresh.conn), (Lines{c.op}));
  }
  // An unchanged title keeps no revision.
  TestSpace fresh;
  // The seed's default content is 任务, the same title the rename below passes.
  seed_card(fresh, {.id = "T"});
  must_ok(rename(fresh.conn, fresh.clock, "T", "任务"));
  EXPECT_EQ(task_testing::count_rows(fresh, "SELECT COUNT(*) FROM item_revisions"), 0);
}

TEST_F(TaskFieldsTest, FieldWriteRefusals) {
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string message;
  };
  auto& s = space;
  // A task in the bin, a sealed one, an idea and an unknown id share one message per operation.
  // Clearing the day of an unknown task is refused too, so passing no value does not skip the
  // existence check. 2026 is not a leap year, hence the failing 29 February.
  const Case cases[] = {
      {"rename blank", [&] { return rename(s.conn, s.clock, "LIVE", "  "); }, "任务标题不能为空"},
      {"rename in the bin", [&] { return rename(s.conn, s.clock, "BIN", "新"); },
       "重命名失败:任务不存在或已归档,影响行数 0"},
      {"rename sealed", [&] { return rename(s.conn, s.clock, "SEALED", "新"); },
       "重命名失败:任务不存在或已归档,影响行数 0"},
      {"rename an idea", [&] { return rename(s.conn, s.clock, "IDEA", "新"); },
       "重命名失败:任务不存在或已归档,影响行数 0"},
      {"due of a sealed task", [&] { return set_due(s.conn, s.clock, "SEALED", "2026-10-01"); },
       "设置截止日期失败:任务不存在或已归档,影响行数 0"},
      {"due of an unknown task", [&] { return set_due(s.conn, s.clock, "NOSUCH", std::nullopt); },
       "设置截止日期失败:任务不存在或已归档,影响行数 0"},
      {"impossible day", [&] { return set_due(s.conn, s.clock, "LIVE", "2026-02-30"); }, kCheckFailed},
      {"not a leap year", [&] { return set_due(s.conn, s.clock, "LIVE", "2026-02-29"); }, kCheckFailed},
      {"day without leading zeros", [&] { return set_due(s.conn, s.clock, "LIVE", "2026-2-3"); },
       kCheckFailed},
      {"priority 4", [&] { return set_priority(s.conn, s.clock, "LIVE", 4); },
       "优先级只能是 1/2/3(低/中/高)或不设,收到 4"},
      {"priority -1", [&] { return set_priority(s.conn, s.clock, "LIVE", -1); },
       "优先级只能是 1/2/3(低/中/高)或不设,收到 -1"},
      {"priority in the bin", [&] { return set_priority(s.conn, s.clock, "BIN", 2); },
       "设置优先级失败:任务不存在或已归档,影响行数 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, c.call(), c.message);
  }
}

// ---- topics ----

TEST_F(TaskFieldsTest, AddingAndRemovingATopicById) {
  must_ok(add_topic(space.conn, space.clock, "DOING", "READ"));
  const Lines after_add{link_add_line("DOING", "READ")};
  EXPECT_EQ(testing::op_lines(space.conn), after_add);
  // Again: nothing to do, no op.
  must_ok(add_topic(space.conn, space.clock, "DOING", "READ"));
  // The second add succeeds, yet the log still holds the single op.
  EXPECT_EQ(testing::op_lines(space.conn), after_add);

  must_ok(remove_topic(space.conn, space.clock, "DOING", "READ"));
  auto ops = testing::ops(space.conn);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].entity + " " + ops[1].entity_id + " " + ops[1].kind, "link DOING:READ link_remove");
  // The removal names the op_id of the add it cancels, here the only op before it.
  EXPECT_EQ(ops[1].payload()["observed"], json::array({ops[0].op_id}));
  EXPECT_EQ(task_testing::count_rows(space, "SELECT COUNT(*) FROM item_topic"), 0);
  // The task keeps its column without topics; removing again writes nothing.
  EXPECT_EQ(field(space, "DOING", "stage"), "doing");
  // Removing a link that is no longer there succeeds on a live task, and the op count stays at 2.
  must_ok(remove_topic(space.conn, space.clock, "DOING", "READ"));
  EXPECT_EQ(testing::ops(space.conn).size(), 2u);
}

TEST_F(TaskFieldsTest, ANewTitleCreatesAndPlacesTheTopic) {
  // Gives the topics a last key of a7, past READ's a3, so the new topic must land at a8.
  task_testing::seed_topic(space, "LAST", "写作", "a7");
  std::string topic = must(add_topic_by_title(space.conn, space.clock, "LIVE", "  新标签 "));
  EXPECT_EQ(task_testing::count_rows(space, "SELECT COUNT(*) FROM topics WHERE id = '" + topic +
                                                "' AND title = '新标签' AND position = 'a8'"),
            1);
  auto lines = testing::op_lines(space.conn);
  // Creating a topic by title takes three ops: create, position, link. Unlike a task, the topic
  // receives its key in an op of its own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("topic " + topic + " create ", 0), 0u);
  EXPECT_EQ(lines[1], "topic " + topic + R"( set_field {"field":"position","value":"a8"})");
  EXPECT_EQ(lines[2], link_add_line("LIVE", topic));
}

TEST_F(TaskFieldsTest, AnExistingTitleIsLinkedWithoutANewTopic) {
  // The title is trimmed before the lookup, so the tab and the space do not prevent a match with
  // the existing READ.
  EXPECT_EQ(must(add_topic_by_title(space.conn, space.clock, "LIVE", "\t读书 ")), "READ");
  EXPECT_EQ(task_testing::count_rows(space, "SELECT COUNT(*) FROM topics"), 1);
  EXPECT_EQ(testing::op_lines(space.conn), (Lines{link_add_line("LIVE", "READ")}));
  // Already linked: the topic's id and nothing written.
  EXPECT_EQ(must(add_topic_by_title(space.conn, space.clock, "LIVE", "读书")), "READ");
  EXPECT_EQ(testing::ops(space.conn).size(), 1u);
}

TEST_F(TaskFieldsTest, TopicRefusals) {
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string message;
  };
  auto& s = space;
  // Turns the Result with a topic id into a plain Status so that it fits the case table. The inner
  // lambda copies id and title, because the parameters of the outer one are gone by the time the
  // case runs. Its return type is spelled out since the two return statements have different
  // forms.
  auto by_title = [&](const char* id, std::string title) {
    return [&s, id, title]() -> Status {
      auto result = add_topic_by_title(s.conn, s.clock, id, title);
      if (!result) return result.error();
      return {};
    };
  };
  // With a new title, success creates the topic before the link, so a refusal for a task in the
  // bin must not leave an unused topic behind. SEALED has no link to READ, yet removing it is an
  // error: the state of the task is checked before the missing link can count as nothing to do.
  const Case cases[] = {
      {"add to a task in the bin", [&] { return add_topic(s.conn, s.clock, "BIN", "READ"); },
       "打标签失败:任务不存在或已归档"},
      {"add to a sealed task", [&] { return add_topic(s.conn, s.clock, "SEALED", "READ"); },
       "打标签失败:任务不存在或已归档"},
      {"add to an idea", [&] { return add_topic(s.conn, s.clock, "IDEA", "READ"); },
       "打标签失败:任务不存在或已归档"},
      {"add an unknown topic", [&] { return add_topic(s.conn, s.clock, "LIVE", "NOSUCH"); },
       "FOREIGN KEY constraint failed"},
      {"new title on a task in the bin", by_title("BIN", "新标签"), "打标签失败:任务不存在或已归档"},
      {"blank title", by_title("LIVE", " \u3000 "), "标签名不能为空"},
      {"title over the limit", by_title("LIVE", std::string(repo::CONTENT_MAX_BYTES + 1, 'y')),
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"remove from a sealed task", [&] { return remove_topic(s.conn, s.clock, "SEALED", "READ"); },
       "去标签失败:任务不存在或已归档"},
      {"remove from an unknown task", [&] { return remove_topic(s.conn, s.clock, "NOSUCH", "READ"); },
       "去标签失败:任务不存在或已归档"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, c.call(), c.message);
  }
}

}  // namespace
}  // namespace quorvel::task
