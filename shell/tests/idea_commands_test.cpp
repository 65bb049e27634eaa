// The idea commands over the fixture space: every list, count, search and
// lookup as a whole JSON text; the writes with their answers and what the
// lists show after them; refusals that change nothing; the frame's refusals
// (unknown space, restart, foreground space) for both idea and topic
// commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock/ulid.h"
#include "db/open.h"
#include "idea_topic_fixture.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

// Sends the commands through the dispatcher to a freshly seeded notebook and compares whole
// answers; the last test starts its own app with two spaces. The expected records are constants
// made by processed and joined by list, so a change of the seeded data has to be matched here. The
// rows of one expect_calls share an app, and in the test of the writes they build on the ones
// above them. kWrites and kReads name commands without a space; the tests that use them add one,
// with a snapshot before and after where nothing may be written.
class IdeaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.start(app.test_mode_paths());
    seed_notebook(app);
  }

  void expect_calls(const std::vector<Call>& calls) { testing::expect_calls(app, calls); }

  ShellApp app;
};

// The records of the fixture's ideas, as the idea lists give them.
const std::string kWorkRef = R"({"id":"TWORK","title":"工作","color":"#AA3300","kind":null})";
const std::string kHomeRef = R"({"id":"THOME","title":"家","color":null,"kind":null})";
const std::string kLooseRef = R"({"id":"TLOOSE","title":"散","color":null,"kind":null})";
const std::string kLateRef = R"({"id":"TLATE","title":"后来","color":null,"kind":null})";

// Builds a record by plain joining, with nothing escaped, so content must hold no quote or
// backslash. created runs from month to minute: "09-04T08:00" becomes 2026-09-04T08:00:00.000Z.
// device and topics are ready JSON: kDevice brings its own quotes, IN2 passes a bare null, and an
// empty topics gives []. Inbox and archived records come from here too, in spite of the name.
std::string processed(const std::string& id, const std::string& content, const std::string& created,
                      const std::string& stage, const std::string& device, const std::string& topics) {
  return R"({"id":")" + id + R"(","content":")" + content + R"(","created_at":"2026-)" + created +
         R"(:00.000Z","stage":")" + stage + R"(","born_device":)" + device + R"(,"topics":[)" + topics +
         "]}";
}

const std::string kDevice = R"("DEVICE-A")";
const std::string kFI2 = processed("FI2", "改过的文", "09-04T08:00", "filed", kDevice, kHomeRef);
const std::string kIN3 = processed("IN3", "third idea, 100% sure", "09-03T08:00", "inbox", kDevice, "");
const std::string kFI3 = processed("FI3", "第三篇", "09-02T10:00", "filed", kDevice, kWorkRef);
const std::string kIN2 = processed("IN2", "第二个想法:1000 件", "09-02T08:00", "inbox", "null", "");
const std::string kFI1 = processed("FI1", "整理书架", "09-01T09:00", "filed", kDevice,
                                   kWorkRef + "," + kHomeRef + "," + kLooseRef);
const std::string kIN1 = processed("IN1", "买牛奶", "09-01T08:00", "inbox", kDevice, "");
// An archived idea keeps its stage: TR2 says inbox and TR1 filed, and both do so while they are
// listed as archived.
const std::string kTR2 = processed("TR2", "删掉", "08-21T08:00", "inbox", kDevice, "");
const std::string kTR1 = processed("TR1", "废弃的想法", "08-20T08:00", "filed", kDevice,
                                   kWorkRef + "," + kLateRef);

// A comma goes in front of a record once out is longer than its opening bracket, so the first gets
// none and an empty vector gives []. The order of records counts, since whole texts are compared.
std::string list(const std::vector<std::string>& records) {
  std::string out = "[";
  for (const std::string& record : records) out += (out.size() > 1 ? "," : "") + record;
  return out + "]";
}

// list_ideas is the inbox and the processed ideas merged by creation time, newest first, without
// the archived ones. IN2, FI3, IN3 and FI2 fall in the week from 2026-09-02T00:00, hence a
// captured_week of 4; from 2027 on it is 0, while the other two numbers don't depend on the week.
// An idea in the inbox and a filed one are both located as "inbox", and an unknown id gives null
// or an empty history, not an error.
TEST_F(IdeaCommands, ListsCountsSearchesAndLookupsAnswerTheirRecords) {
  // The search rows cover how a query is matched. Blanks at its ends are dropped, the full-width
  // one included, and letter case doesn't matter for THIRD. "100%" finds IN3 alone: a percent sign
  // taken as a wildcard would also match the 1000 in IN2, and "_" would match any character
  // instead of giving []. "原文" finds FI2 through its history, as the current content no longer
  // holds it. Tasks, archived and sealed items are found too, told apart by status.
  expect_calls({
      {"list_inbox", in_main(),
       R"([{"id":"IN3","content":"third idea, 100% sure","created_at":"2026-09-03T08:00:00.000Z"},)"
       R"({"id":"IN2","content":"第二个想法:1000 件","created_at":"2026-09-02T08:00:00.000Z"},)"
       R"({"id":"IN1","content":"买牛奶","created_at":"2026-09-01T08:00:00.000Z"}])"},
      {"list_ideas", in_main(), list({kFI2, kIN3, kFI3, kIN2, kFI1, kIN1})},
      {"list_processed", in_main(), list({kFI2, kFI3, kFI1})},
      {"list_archived", in_main(), list({kTR2, kTR1})},
      {"idea_stats", in_main({{"weekStart", "2026-09-02T00:00:00.000Z"}}),
       R"({"captured_week":4,"born_inbox":10,"converted":2})"},
      {"idea_stats", in_main({{"weekStart", "2027"}}), R"({"captured_week":0,"born_inbox":10,"converted":2})"},
      {"search_notes", in_main({{"query", "100%"}}),
       R"([{"id":"IN3","content":"third idea, 100% sure","created_at":"2026-09-03T08:00:00.000Z",)"
       R"("status":"inbox","topics":[]}])"},
      {"search_notes", in_main({{"query", " 原文 "}}),
       R"([{"id":"FI2","content":"改过的文","created_at":"2026-09-04T08:00:00.000Z",)"
       R"("status":"processed","topics":["家"]}])"},
      {"search_notes", in_main({{"query", "\u3000报告\t"}}),
       R"([{"id":"TK1","content":"写报告","created_at":"2026-08-25T08:00:00.000Z",)"
       R"("status":"task","topics":["看板"]}])"},
      {"search_notes", in_main({{"query", "废弃"}}),
       R"([{"id":"TR1","content":"废弃的想法","created_at":"2026-08-20T08:00:00.000Z",)"
       R"("status":"archived","topics":["工作","后来"]}])"},
      {"search_notes", in_main({{"query", "旧任务"}}),
       R"([{"id":"TK2","content":"旧任务","created_at":"2026-08-26T08:00:00.000Z",)"
       R"("status":"archived","topics":[]}])"},
      {"search_notes", in_main({{"query", "已封存"}}),
       R"([{"id":"SE1","content":"已封存","created_at":"2026-08-27T08:00:00.000Z",)"
       R"("status":"sealed","topics":[]}])"},
      {"search_notes", in_main({{"query", "书"}}),
       R"([{"id":"FI1","content":"整理书架","created_at":"2026-09-01T09:00:00.000Z",)"
       R"("status":"processed","topics":["工作","家","散"]}])"},
      {"search_notes", in_main({{"query", "THIRD"}}),
       R"([{"id":"IN3","content":"third idea, 100% sure","created_at":"2026-09-03T08:00:00.000Z",)"
       R"("status":"inbox","topics":[]}])"},
      {"search_notes", in_main({{"query", "_"}}), "[]"},
      {"locate_item", in_main({{"itemId", "IN1"}}), R"("inbox")"},
      {"locate_item", in_main({{"itemId", "FI1"}}), R"("inbox")"},
      {"locate_item", in_main({{"itemId", "TK1"}}), R"("task")"},
      {"locate_item", in_main({{"itemId", "TR1"}}), R"("trash-idea")"},
      {"locate_item", in_main({{"itemId", "TR2"}}), R"("trash-idea")"},
      {"locate_item", in_main({{"itemId", "TK2"}}), R"("trash-task")"},
      {"locate_item", in_main({{"itemId", "SE1"}}), R"("sealed")"},
      {"locate_item", in_main({{"itemId", "NOPE"}}), "null"},
      {"list_note_history", in_main({{"id", "FI2"}}),
       R"([{"content":"原文二","archived_at":"2026-09-04T10:00:00.000Z"},)"
       R"({"content":"原文一","archived_at":"2026-09-04T09:00:00.000Z"}])"},
      {"list_note_history", in_main({{"id", "IN1"}}), "[]"},
      {"list_note_history", in_main({{"id", "NOPE"}}), "[]"},
  });
}

TEST_F(IdeaCommands, WritesAnswerTheirResultsAndTheListsFollow) {
  // The rows have to run in this order. Purging TR1 by itself leaves TR2, so purge_archived
  // answers 1 and then 0; the archived task TK2 isn't counted. Promoting IN3 trims the title and
  // puts it in place of the content, and reverting keeps that text, so the idea returns as 写成任务 at
  // its old place by date. TK1 comes last in the list because its creation time, 08-25, is the
  // earliest.
  expect_calls({
      {"edit_note", in_main({{"id", "FI1"}, {"content", "新内容"}}), "null"},
      {"archive_note", in_main({{"id", "IN1"}}), "null"},
      {"locate_item", in_main({{"itemId", "IN1"}}), R"("trash-idea")"},
      {"restore_note", in_main({{"id", "IN1"}}), "null"},
      {"locate_item", in_main({{"itemId", "IN1"}}), R"("inbox")"},
      {"purge_note", in_main({{"id", "TR1"}}), "null"},
      {"locate_item", in_main({{"itemId", "TR1"}}), "null"},
      {"purge_archived", in_main(), "1"},
      {"purge_archived", in_main(), "0"},
      {"delete_note", in_main({{"id", "IN2"}}), "null"},
      {"locate_item", in_main({{"itemId", "IN2"}}), "null"},
      {"promote_note_to_task", in_main({{"id", "IN3"}, {"title", "  写成任务 "}}), R"("IN3")"},
      {"locate_item", in_main({{"itemId", "IN3"}}), R"("task")"},
      {"revert_task_to_inbox", in_main({{"id", "IN3"}}), "null"},
      // A task with a topic comes back as a filed idea.
      {"revert_task_to_inbox", in_main({{"id", "TK1"}}), "null"},
      {"list_archived", in_main(), "[]"},
      {"list_ideas", in_main(),
       list({kFI2, processed("IN3", "写成任务", "09-03T08:00", "inbox", kDevice, ""), kFI3,
             processed("FI1", "新内容", "09-01T09:00", "filed", kDevice,
                       kWorkRef + "," + kHomeRef + "," + kLooseRef),
             kIN1,
             processed("TK1", "写报告", "08-25T08:00", "filed", kDevice,
                       R"({"id":"TBOARD","title":"看板","color":"#00ff00","kind":null})")})},
  });
  Json history = app.call_ok("list_note_history", in_main({{"id", "FI1"}}));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["content"], "整理书架");
  // The time is that of the run, so only its length is checked: 2026-09-01T09:00:00.000Z, for
  // instance, has 24 characters.
  EXPECT_EQ(history[0]["archived_at"].get<std::string>().size(), 24u);
}

TEST_F(IdeaCommands, CaptureTakesTheContentAsItArrives) {
  Json id = app.call_ok("capture_note", in_main({{"content", ""}}));
  EXPECT_TRUE(clock::is_canonical_ulid(id.get<std::string>())) << id;
  Json inbox = app.call_ok("list_inbox", in_main());
  EXPECT_EQ(inbox[0]["id"], id);
  EXPECT_EQ(inbox[0]["content"], "");
  EXPECT_EQ(inbox[0].size(), 3u);

  std::string spaced = "  留白  ";
  Json spaced_id = app.call_ok("capture_note", in_main({{"content", spaced}}));
  EXPECT_EQ(app.call_ok("list_inbox", in_main())[0]["content"], spaced);
  EXPECT_NE(spaced_id, id);

  // The limit counts bytes and includes its own value: 204800 pass and one more is refused. Each x
  // is one byte, so the string's length is the number in the message.
  std::string largest(204'800, 'x');
  EXPECT_TRUE(clock::is_canonical_ulid(app.call_ok("capture_note", in_main({{"content", largest}})).get<std::string>()));
  Snapshot before = app.main_snapshot();
  EXPECT_EQ(app.call("capture_note", in_main({{"content", largest + "x"}})),
            "error: 内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
  EXPECT_EQ(app.main_snapshot(), before);
}

// A pasted passage longer than the database's pattern limit is a query like
// any other.
TEST_F(IdeaCommands, ALongPastedQueryFindsItsIdea) {
  std::string passage;
  // The running number makes each piece different, and the % and _ in it would act as wildcards in
  // an unescaped pattern. The loop ends at the first length of 60000 bytes or more.
  for (int i = 0; passage.size() < 60'000; ++i) passage += "第" + std::to_string(i) + "行 50%_off; ";
  Json id = app.call_ok("capture_note", in_main({{"content", "开头 " + passage + " 结尾"}}));
  // A near miss: the same passage without its first character, cut by that character's byte length
  // so that the UTF-8 stays whole. A search that shortened the query or matched it in parts could
  // find this idea too, and there would be two hits.
  app.call_ok("capture_note", in_main({{"content", passage.substr(std::string("第").size())}}));
  Json hits = app.call_ok("search_notes", in_main({{"query", "\n" + passage + " "}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], id);
  EXPECT_EQ(hits[0]["status"], "inbox");
}

// Each refusal answers the core's sentence, or the command's own, and
// leaves every row and the op log as they were.
TEST_F(IdeaCommands, RefusalsAnswerTheirSentenceAndChangeNothing) {
  // The blank query for the unknown space 0NOPE shows the order of checks: the query is judged
  // before the space is looked up. A title or query of one full-width blank counts as empty. TK1
  // can't be promoted because it is a task already, and IN1, which is no task, gets the same
  // sentence from revert_task_to_inbox as TK2 in the trash. delete_note works on the inbox alone,
  // so the filed FI1 is refused.
  expect_calls({
      {"search_notes", in_main({{"query", " \t\u3000 "}}), "error: 搜索词不能为空"},
      {"search_notes", in_main({{"query", ""}}), "error: 搜索词不能为空"},
      {"search_notes", {{"spaceId", "0NOPE"}, {"query", "\u3000"}}, "error: 搜索词不能为空"},
      {"edit_note", in_main({{"id", "FI1"}, {"content", " \n "}}), "error: 灵感内容不能为空"},
      {"edit_note", in_main({{"id", "FI1"}, {"content", "整理书架"}}), "error: 内容未改变,无需保存"},
      {"edit_note", in_main({{"id", "NOPE"}, {"content", "x"}}), "error: 灵感不存在"},
      {"edit_note", in_main({{"id", "TR1"}, {"content", "x"}}), "error: 回收站中的条目不可编辑"},
      {"edit_note", in_main({{"id", "FI1"}, {"content", std::string(204'801, 'x')}}),
       "error: 内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"archive_note", in_main({{"id", "TR1"}}),
       "error: 移入回收站失败:这条灵感不存在或已在回收站,影响行数 0"},
      {"restore_note", in_main({{"id", "IN1"}}), "error: 还原失败:这条灵感不在回收站,影响行数 0"},
      {"purge_note", in_main({{"id", "IN1"}}), "error: 彻底删除失败:这条灵感不在回收站,删除行数 0"},
      {"delete_note", in_main({{"id", "FI1"}}),
       "error: 删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 0"},
      {"promote_note_to_task", in_main({{"id", "IN1"}, {"title", "\u3000"}}), "error: 待办标题不能为空"},
      {"promote_note_to_task", in_main({{"id", "TK1"}, {"title", "x"}}),
       "error: 只有灵感(未归类/已归类)可以转为待办"},
      {"promote_note_to_task", in_main({{"id", "TR2"}, {"title", "x"}}),
       "error: 回收站中的条目不能转为待办"},
      {"revert_task_to_inbox", in_main({{"id", "TK3"}}), "error: 只有「待办」中的任务可以撤回为灵感"},
      {"revert_task_to_inbox", in_main({{"id", "TK2"}}), "error: 任务不存在或在回收站,无法撤回"},
      {"revert_task_to_inbox", in_main({{"id", "IN1"}}), "error: 任务不存在或在回收站,无法撤回"},
      {"capture_note", {{"spaceId", "0NOPE"}, {"content", "x"}}, "error: 目标空间已经变化,请确认后重新保存"},
  });
}

// Every idea and topic command with the arguments it needs on the fixture;
// made in this order, the writes all succeed when nothing stops them.
const std::vector<std::pair<std::string, Json>> kWrites = {
    {"capture_note", {{"content", "x"}}},
    {"edit_note", {{"id", "FI1"}, {"content", "新的"}}},
    {"archive_note", {{"id", "IN1"}}},
    {"restore_note", {{"id", "IN1"}}},
    {"purge_note", {{"id", "TR1"}}},
    {"purge_archived", Json::object()},
    {"delete_note", {{"id", "IN2"}}},
    {"promote_note_to_task", {{"id", "IN3"}, {"title", "任务"}}},
    {"revert_task_to_inbox", {{"id", "TK1"}}},
    {"create_topic", {{"title", "新主题"}}},
    {"update_topic", {{"id", "THOME"}, {"title", "家里"}}},
    {"set_topic_color", {{"id", "THOME"}, {"color", "#123456"}}},
    {"set_topic_kind", {{"id", "THOME"}, {"kind", "地点"}}},
    {"reorder_topic", {{"id", "TLOOSE"}, {"prevId", "TWORK"}, {"nextId", "THOME"}}},
    {"file_note_to_topic", {{"id", "IN1"}, {"topicId", "THOME"}}},
    {"remove_note_topic", {{"id", "FI1"}, {"topicId", "THOME"}}},
    {"merge_topics", {{"sourceIds", {"TLOOSE"}}, {"targetId", "TWORK"}}},
    {"delete_topic", {{"id", "TLATE"}}},
};
const std::vector<std::pair<std::string, Json>> kReads = {
    {"list_inbox", Json::object()},
    {"list_ideas", Json::object()},
    {"list_processed", Json::object()},
    {"list_archived", Json::object()},
    {"idea_stats", {{"weekStart", "2026-09-02T00:00:00.000Z"}}},
    {"search_notes", {{"query", "书"}}},
    {"locate_item", {{"itemId", "FI1"}}},
    {"list_note_history", {{"id", "FI2"}}},
    {"list_topics", Json::object()},
    {"list_topics_full", Json::object()},
    {"list_topic_tree", Json::object()},
    {"change_stamp", Json::object()},
};

TEST_F(IdeaCommands, EveryCommandAnswersTheSupervisorsTextForAnUnknownSpace) {
  Snapshot before = app.main_snapshot();
  for (const auto& group : {kWrites, kReads}) {
    for (auto [command, args] : group) {
      args["spaceId"] = "0NOPE";
      // capture_note checks for the foreground space before any lookup, so a space that doesn't
      // exist gets the same sentence as one in the background.
      std::string expected = command == "capture_note" ? "error: 目标空间已经变化,请确认后重新保存"
                                                       : "error: 未知空间:0NOPE";
      EXPECT_EQ(app.call(command, args), expected) << command;
    }
  }
  EXPECT_EQ(app.main_snapshot(), before);
}

// While the space waits for a restart every write is refused with the
// reason and writes nothing; every read still answers as before.
TEST_F(IdeaCommands, WaitingForARestartRefusesWritesAndKeepsReads) {
  std::vector<std::string> answers_before;
  for (const auto& [command, args] : kReads) answers_before.push_back(app.call(command, in_main(args)));
  app.set_restart_reason("快照待装配");
  Snapshot before = app.main_snapshot();
  for (const auto& [command, args] : kWrites) {
    EXPECT_EQ(app.call(command, in_main(args)), "error: 此空间需要重启青札完成初始同步装配:快照待装配")
        << command;
  }
  EXPECT_EQ(app.main_snapshot(), before);
  for (size_t i = 0; i < kReads.size(); ++i) {
    EXPECT_EQ(app.call(kReads[i].first, in_main(kReads[i].second)), answers_before[i]) << kReads[i].first;
  }
  // Without this, a read that failed in the same way both times would pass the comparison above.
  for (const std::string& answer : answers_before) EXPECT_THAT(answer, ::testing::Not(::testing::StartsWith("error")));

  // With the mark gone, every one of the writes goes through.
  app.set_restart_reason(std::nullopt);
  // The order of kWrites matters here: restore_note needs the archive_note before it, and
  // delete_note needs IN2 still in the inbox, where the refused round above must have left it.
  for (const auto& [command, args] : kWrites) {
    EXPECT_THAT(app.call(command, in_main(args)), ::testing::Not(::testing::StartsWith("error"))) << command;
  }
}

// The change stamp stays while only reads run, and moves with a write of
// the space's own commands and with a commit of another connection to the
// same file (what a quiet refresh relies on to skip an unchanged space).
TEST_F(IdeaCommands, TheChangeStampMovesWithEveryWriteAndOnlyThen) {
  std::string stamp = app.call("change_stamp", in_main());
  ASSERT_THAT(stamp, ::testing::Not(::testing::StartsWith("error"))) << stamp;
  for (const auto& [command, args] : kReads) app.call(command, in_main(args));
  EXPECT_EQ(app.call("change_stamp", in_main()), stamp);

  std::vector<std::string> seen = {stamp};
  // Compares with all stamps so far, not just the last, so one that returns to an earlier value
  // fails as well. Each new stamp joins the list for the next step.
  auto expect_moved = [&](const std::string& step) {
    std::string now = app.call("change_stamp", in_main());
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(now))) << step;
    seen.push_back(now);
  };
  app.call_ok("capture_note", in_main({{"content", "新的一条"}}));
  expect_moved("capture");
  app.call_ok("archive_note", in_main({{"id", "IN1"}}));
  expect_moved("archive");
  {
    // Writes past the app, straight into its database file. The inner block closes this connection
    // before the stamp is read again.
    db::Connection other = must(db::open(app.dir.file("test.sqlite3").string()));
    must(other.execute("UPDATE items SET content = 'elsewhere' WHERE id = 'IN2'"));
  }
  expect_moved("another connection");
  EXPECT_EQ(app.call("change_stamp", in_main()), seen.back());
}

// A capture prepared for a space that is no longer the foreground one is
// refused before anything is looked up; after the switch it goes through.
TEST(CaptureForeground, OnlyTheForegroundSpaceTakesACapture) {
  ShellApp app;
  // The second space exists but isn't in the foreground yet, so the first refusal can't come from
  // a failed lookup.
  std::string other = start_with_two_spaces(app);
  Json capture = {{"spaceId", other}, {"content", "给另一个空间"}};
  EXPECT_EQ(app.call("capture_note", capture), "error: 目标空间已经变化,请确认后重新保存");
  // A read needs no foreground: the list of the background space answers, and shows that the
  // refused capture wrote nothing.
  EXPECT_EQ(app.call("list_inbox", {{"spaceId", other}}), "[]");

  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", other}}), "null");
  Json id = app.call_ok("capture_note", capture);
  Json inbox = app.call_ok("list_inbox", {{"spaceId", other}});
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["id"], id);
  EXPECT_EQ(app.call("list_inbox", {{"spaceId", "main"}}), "[]");
  // The rule follows the switch: main has lost the foreground and now refuses captures in its
  // turn.
  EXPECT_EQ(app.call("capture_note", {{"spaceId", "main"}, {"content", "x"}}),
            "error: 目标空间已经变化,请确认后重新保存");
}

}  // namespace
}  // namespace quorvel::testing
