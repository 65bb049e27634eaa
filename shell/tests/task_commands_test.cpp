// The task commands through the command table: one script over one space
// whose every answer is pinned as text (the records' keys in order, `null`
// for no value), refusals that leave every row as it was, and the refusals
// of a space that waits for a restart.
#include <gtest/gtest.h>

#include <string>

#include "board_script.h"
#include "notes/topics.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

// Any distinctive text would do: the last test sets it as the restart reason and expects it word
// for word at the end of each refusal.
constexpr char kRestartReason[] = "初始同步装配未完成";

// The space every test of the task commands starts from. gtest builds a new fixture object for
// each test and runs SetUp on it, so cards and names made by one script are not there for the
// next.
class TaskCommands : public ::testing::Test {
 protected:
  // The main space of the test mode, with the topic "工作" that has a colour
  // and a kind (cards never show the kind).
  void SetUp() override {
    // The app has to be started first, because main_runtime() is asked for the space right after.
    app.start(app.test_mode_paths());
    auto runtime = app.main_runtime();
    // The topic is prepared directly through the notes functions, on the connection and clock that
    // come with the write locks. The locks object ends with SetUp, before a test body sends its
    // first command to the same space.
    auto locks = runtime->write_locks();
    std::string work = must(notes::create_topic(locks.conn, locks.clock, "工作"));
    must_ok(notes::set_topic_color(locks.conn, locks.clock, work, "#FF8800"));
    must_ok(notes::set_topic_kind(locks.conn, locks.clock, work, "项目"));
    // Ids differ from run to run, so the script knows this one by a name: rows write "$work" both
    // in arguments and in expected answers.
    script.name("work", work);
  }

  ShellApp app;
  // Declared after app, because it is built from it: members are constructed in this order and
  // destroyed in reverse, so app outlives the script.
  BoardScript script{app};
};

// A card as listed, with the topic references given as their JSON text.
std::string card(const std::string& id, const std::string& title, const std::string& status,
                 const std::string& due_on, const std::string& priority, bool sealed, bool done,
                 const std::string& topics) {
  // Title and status are put in quotes here, whereas due_on, priority and topics are inserted as
  // they come. A caller therefore passes "null" or 2 bare, but a date with its own quotes, as in
  // R"("2026-09-01")". Times and the device appear as the placeholders "<time>" and "<device>", so
  // the text is the same in every run; sealed and done only choose between the placeholder and
  // null. Titles are not escaped, so they must hold no quotes or backslashes.
  return R"({"id":")" + id + R"(","title":")" + title + R"(","status":")" + status +
         R"(","created_at":"<time>","due_on":)" + due_on + R"(,"priority":)" + priority +
         R"(,"sealed_at":)" + (sealed ? "\"<time>\"" : "null") + R"(,"done_at":)" +
         (done ? "\"<time>\"" : "null") + R"(,"born_device":"<device>","topics":)" + topics + "}";
}

// The topic from SetUp in the form a card embeds it, with the colour set there.
const std::string kWork = R"({"id":"$work","title":"工作","color":"#FF8800","kind":null})";
// This topic does not exist at the start: the script creates it by title and names it "life" in
// the same row, so only later rows can expect it. Created by title alone, it has no colour.
const std::string kLife = R"({"id":"$life","title":"生活","color":null,"kind":null})";

// One continuous story: the rows share their cards, so adding, removing or moving a row can change
// the answers expected further down. Refused rows sit between successful ones, and the following
// lists show that they left nothing behind. By the end t1 and t3 are in the sealed book and t2 and
// t4 are purged, which is why the last list of live cards is empty.
TEST_F(TaskCommands, CardsFromCreationToTheSealedBookAndTheRecycleBin) {
  // A row is a command, its arguments, the expected answer and, for a row that creates something,
  // the name its new id gets for later rows. The drops show how the base list works: t1 goes to an
  // empty "done" with base [], then t2 with base [] is refused because "done" now holds t1.
  // Dropping t3 there with visible base [t1] passes and gives t3, t1. The length row is one byte
  // over the limit, 204801 against 204800. Sealing all done cards answers 2, for t1 and t3, then 0
  // because none is left.
  const ScriptStep steps[] = {
      // Creating: trimmed titles, each new card first in "todo".
      {"create_task", {{"title", "  写周报  "}, {"dueOn", "2026-09-01"}, {"priority", 2}},
       R"("$t1")", "t1"},
      {"create_task", {{"title", "买菜"}}, R"("$t2")", "t2"},
      {"create_task", {{"title", "打电话"}, {"dueOn", nullptr}, {"priority", 3}, {"topicId", "$work"}},
       R"("$t3")", "t3"},
      {"create_task", {{"title", " \t　"}}, "error: 任务标题不能为空"},
      {"create_task", {{"title", "x"}, {"priority", 0}},
       "error: 优先级只能是 1/2/3(低/中/高)或不设,收到 0"},
      {"create_task", {{"title", "x"}, {"priority", 4}},
       "error: 优先级只能是 1/2/3(低/中/高)或不设,收到 4"},
      {"create_task", {{"title", std::string(204801, 'x')}},
       "error: 内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      // Topics: found by title, or created.
      {"add_task_topic_by_title", {{"id", "$t1"}, {"title", " 工作 "}}, R"("$work")"},
      {"add_task_topic_by_title", {{"id", "$t1"}, {"title", " 生活 "}}, R"("$life")", "life"},
      {"add_task_topic_by_title", {{"id", "$t1"}, {"title", "  "}}, "error: 标签名不能为空"},
      {"list_tasks", {},
       "[" + card("$t3", "打电话", "todo", "null", "3", false, false, "[" + kWork + "]") + "," +
           card("$t2", "买菜", "todo", "null", "null", false, false, "[]") + "," +
           card("$t1", "写周报", "todo", R"("2026-09-01")", "2", false, false,
                "[" + kWork + "," + kLife + "]") +
           "]"},
      // Fields.
      {"rename_task", {{"id", "$t2"}, {"title", " 买水果 "}}, "null"},
      {"rename_task", {{"id", "$t2"}, {"title", ""}}, "error: 任务标题不能为空"},
      {"rename_task", {{"id", "nope"}, {"title", "x"}},
       "error: 重命名失败:任务不存在或已归档,影响行数 0"},
      {"set_task_due", {{"id", "$t1"}, {"dueOn", nullptr}}, "null"},
      {"set_task_due", {{"id", "$t2"}, {"dueOn", "2026-10-31"}}, "null"},
      {"set_task_due", {{"id", "nope"}}, "error: 设置截止日期失败:任务不存在或已归档,影响行数 0"},
      {"set_task_priority", {{"id", "$t1"}}, "null"},
      {"set_task_priority", {{"id", "$t2"}, {"priority", 1}}, "null"},
      {"set_task_priority", {{"id", "$t2"}, {"priority", 7}},
       "error: 优先级只能是 1/2/3(低/中/高)或不设,收到 7"},
      {"remove_task_topic", {{"id", "$t1"}, {"topicId", "$life"}}, "null"},
      {"remove_task_topic", {{"id", "$t1"}, {"topicId", "$life"}}, "null"},
      {"add_task_topic", {{"id", "$t2"}, {"topicId", "$life"}}, "null"},
      {"add_task_topic", {{"id", "$t2"}, {"topicId", "$life"}}, "null"},
      {"add_task_topic", {{"id", "nope"}, {"topicId", "$life"}}, "error: 打标签失败:任务不存在或已归档"},
      {"remove_task_topic", {{"id", "nope"}, {"topicId", "$life"}},
       "error: 去标签失败:任务不存在或已归档"},
      // Moves: to the end of a column, and drops the page saw.
      {"update_task_status", {{"id", "$t3"}, {"to", "doing"}}, "null"},
      {"update_task_status", {{"id", "$t3"}, {"to", "doing"}}, "error: 非法的状态流转:doing → doing"},
      {"update_task_status", {{"id", "$t3"}, {"to", "inbox"}}, "error: 非法的状态流转:doing → inbox"},
      {"update_task_status", {{"id", "nope"}, {"to", "done"}}, "error: 任务不存在或已归档: nope"},
      {"reorder_task",
       {{"id", "$t1"}, {"fromStatus", "todo"}, {"toStatus", "done"}, {"baseTargetIds", Json::array()},
        {"orderedIds", {"$t1"}}},
       "null"},
      {"reorder_task",
       {{"id", "$t2"}, {"fromStatus", "todo"}, {"toStatus", "todo"}, {"baseTargetIds", {"$t2"}},
        {"orderedIds", {"$t2"}}},
       "null"},
      {"reorder_task",
       {{"id", "$t2"}, {"fromStatus", "todo"}, {"toStatus", "done"}, {"baseTargetIds", Json::array()},
        {"orderedIds", {"$t2"}}},
       "error: 看板已变化(目标列顺序不一致),已忽略本次排序,请重试"},
      {"reorder_task",
       {{"id", "$t2"}, {"fromStatus", "doing"}, {"toStatus", "done"}, {"baseTargetIds", {"$t1"}},
        {"orderedIds", {"$t2", "$t1"}}},
       "error: 看板已变化(任务当前在「todo」而非「doing」),已忽略本次排序,请重试"},
      {"reorder_task",
       {{"id", "$t2"}, {"fromStatus", "todo"}, {"toStatus", "nope"}, {"baseTargetIds", Json::array()},
        {"orderedIds", {"$t2"}}},
       "error: 非法的目标列:nope"},
      {"reorder_task_visible",
       {{"id", "$t2"}, {"fromStatus", "todo"}, {"toStatus", "done"}, {"baseVisibleIds", {"$t1"}},
        {"visibleAfter", {"$t2", "$t2"}}},
       "error: 可见排序列表含重复任务,已忽略"},
      {"reorder_task_visible",
       {{"id", "$t3"}, {"fromStatus", "doing"}, {"toStatus", "done"}, {"baseVisibleIds", {"$t1"}},
        {"visibleAfter", {"$t3", "$t1"}}},
       "null"},
      // Board order is the cards' keys across columns: the keys put in
      // front of "todo" sort before those of a column filled from empty.
      {"list_tasks", {},
       "[" + card("$t2", "买水果", "todo", R"("2026-10-31")", "1", false, false, "[" + kLife + "]") +
           "," + card("$t3", "打电话", "done", "null", "3", false, true, "[" + kWork + "]") + "," +
           card("$t1", "写周报", "done", "null", "null", false, true, "[" + kWork + "]") + "]"},
      // Out of "done" keeps the done time.
      {"update_task_status", {{"id", "$t3"}, {"to", "confirming"}}, "null"},
      // The sealed book.
      {"seal_task", {{"id", "$t2"}}, "error: 归档失败:只有「已完成」的任务可以归档,影响行数 0"},
      {"seal_task", {{"id", "$t1"}}, "null"},
      {"list_sealed_tasks", {},
       "[" + card("$t1", "写周报", "done", "null", "null", true, true, "[" + kWork + "]") + "]"},
      {"unseal_task", {{"id", "$t1"}}, "null"},
      {"unseal_task", {{"id", "$t1"}}, "error: 取消归档失败:这条任务不在归档里,影响行数 0"},
      {"update_task_status", {{"id", "$t3"}, {"to", "done"}}, "null"},
      {"seal_done_tasks", {}, "2"},
      {"seal_done_tasks", {}, "0"},
      {"list_tasks", {},
       "[" + card("$t2", "买水果", "todo", R"("2026-10-31")", "1", false, false, "[" + kLife + "]") +
           "]"},
      // The recycle bin.
      {"archive_task", {{"id", "$t2"}}, "null"},
      {"archive_task", {{"id", "$t2"}},
       "error: 删除失败:只有活跃任务(未归档)可移入回收站,影响行数 0"},
      {"list_archived_tasks", {},
       "[" + card("$t2", "买水果", "todo", R"("2026-10-31")", "1", false, false, "[" + kLife + "]") +
           "]"},
      {"restore_task", {{"id", "$t2"}}, "null"},
      {"restore_task", {{"id", "$t2"}}, "error: 还原失败:这条任务不在回收站,影响行数 0"},
      {"restore_task", {{"id", "nope"}}, "error: 还原失败:任务不存在:nope"},
      {"purge_task", {{"id", "$t2"}}, "error: 彻底删除失败:这条任务不在回收站,影响行数 0"},
      {"archive_task", {{"id", "$t2"}}, "null"},
      {"purge_task", {{"id", "$t2"}}, "null"},
      {"list_archived_tasks", {}, "[]"},
      {"purge_archived_tasks", {}, "0"},
      {"create_task", {{"title", "作废"}}, R"("$t4")", "t4"},
      {"archive_task", {{"id", "$t4"}}, "null"},
      {"purge_archived_tasks", {}, "1"},
      {"list_tasks", {}, "[]"},
  };
  // Rows run from top to bottom, so when several fail, look at the first one: the later ones may
  // only be its consequences.
  script.run(steps);
}

// The two orders are set against each other on purpose. Completion runs t1, t2 and sealing runs
// t2, t1, so a book sorted by latest seal would begin with t1, while the expected one begins with
// t2.
TEST_F(TaskCommands, ListedByTheirDoneTimeInTheSealedBook) {
  // Completed in the order t1, t2 and sealed the other way round: the book
  // lists the later completion first, whatever the seal times.
  const ScriptStep steps[] = {
      {"create_task", {{"title", "先完成"}}, R"("$t1")", "t1"},
      {"create_task", {{"title", "后完成"}}, R"("$t2")", "t2"},
      {"update_task_status", {{"id", "$t1"}, {"to", "done"}}, "null"},
      {"update_task_status", {{"id", "$t2"}, {"to", "done"}}, "null"},
      {"seal_task", {{"id", "$t2"}}, "null"},
      {"seal_task", {{"id", "$t1"}}, "null"},
  };
  script.run(steps);
  // Only the order matters here, so the answer is parsed and its ids compared instead of pinning
  // the whole text. The script's call gives ids back under their names, hence "$t2" rather than a
  // raw id.
  Json sealed = Json::parse(script.call("list_sealed_tasks", {}));
  // Must stop the test on a wrong count, because the next two lines index both entries.
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed[0]["id"], "$t2");
  EXPECT_EQ(sealed[1]["id"], "$t1");
}

// An unusable spaceId gets two different answers. Creating says that the target space has changed
// and asks to confirm and save again, while the commands on existing cards and the list say that
// the space is unknown. The last two rows fail on their arguments alone: a string where a number
// is due, and a missing key. That reorder lacks both baseTargetIds and orderedIds, yet the answer
// names only the first.
TEST_F(TaskCommands, CreateOnlyIntoTheForegroundSpace) {
  const ScriptStep steps[] = {
      {"create_task", {{"spaceId", "nope"}, {"title", "x"}}, "error: 目标空间已经变化,请确认后重新保存"},
      {"rename_task", {{"spaceId", "nope"}, {"id", "x"}, {"title", "x"}}, "error: 未知空间:nope"},
      {"list_tasks", {{"spaceId", "nope"}}, "error: 未知空间:nope"},
      {"update_task_status", {{"spaceId", "nope"}, {"id", "x"}, {"to", "doing"}},
       "error: 未知空间:nope"},
      // The dispatcher refuses before any body runs.
      {"create_task", {{"title", "x"}, {"priority", "high"}},
       "error: invalid args `priority` for command `create_task`: invalid type: string \"high\", "
       "expected i64"},
      {"reorder_task", {{"id", "x"}, {"fromStatus", "todo"}, {"toStatus", "todo"}},
       "error: invalid args `baseTargetIds` for command `reorder_task`: command reorder_task missing "
       "required key baseTargetIds"},
  };
  script.run(steps);
}

// While a restart reason is set, every writing command in the table gives the same refusal, and
// the three lists still answer.
TEST_F(TaskCommands, WritesWaitForTheRestartAndListsStillAnswer) {
  const ScriptStep before[] = {
      {"create_task", {{"title", "卡"}}, R"("$t1")", "t1"},
  };
  // The card has to exist before the reason is set, since create_task is itself refused
  // afterwards.
  script.run(before);
  app.set_restart_reason(kRestartReason);
  // A fixed sentence followed by the reason, so the comparison also proves that the reason reaches
  // the caller unchanged.
  const std::string refused = std::string("error: 此空间需要重启青札完成初始同步装配:") + kRestartReason;
  const ScriptStep steps[] = {
      {"create_task", {{"title", "x"}}, refused},
      {"rename_task", {{"id", "$t1"}, {"title", "x"}}, refused},
      {"set_task_due", {{"id", "$t1"}, {"dueOn", "2026-09-01"}}, refused},
      {"set_task_priority", {{"id", "$t1"}, {"priority", 1}}, refused},
      {"add_task_topic", {{"id", "$t1"}, {"topicId", "$work"}}, refused},
      {"add_task_topic_by_title", {{"id", "$t1"}, {"title", "新"}}, refused},
      {"remove_task_topic", {{"id", "$t1"}, {"topicId", "$work"}}, refused},
      {"update_task_status", {{"id", "$t1"}, {"to", "doing"}}, refused},
      {"reorder_task",
       {{"id", "$t1"}, {"fromStatus", "todo"}, {"toStatus", "doing"}, {"baseTargetIds", Json::array()},
        {"orderedIds", {"$t1"}}},
       refused},
      {"reorder_task_visible",
       {{"id", "$t1"}, {"fromStatus", "todo"}, {"toStatus", "doing"},
        {"baseVisibleIds", Json::array()}, {"visibleAfter", {"$t1"}}},
       refused},
      {"archive_task", {{"id", "$t1"}}, refused},
      {"restore_task", {{"id", "$t1"}}, refused},
      {"purge_task", {{"id", "$t1"}}, refused},
      {"purge_archived_tasks", {}, refused},
      {"seal_task", {{"id", "$t1"}}, refused},
      {"seal_done_tasks", {}, refused},
      {"unseal_task", {{"id", "$t1"}}, refused},
      {"list_tasks", {}, "[" + card("$t1", "卡", "todo", "null", "null", false, false, "[]") + "]"},
      {"list_archived_tasks", {}, "[]"},
      {"list_sealed_tasks", {}, "[]"},
  };
  script.run(steps);
}

}  // namespace
}  // namespace quorvel::testing
