// The topic commands over the fixture space: the three topic lists as whole
// JSON texts, and the writes with their answers, their refusals (which
// change nothing) and the lists after them.
#include <gtest/gtest.h>

#include "clock/ulid.h"
#include "idea_topic_fixture.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

// Starts an app in test mode and fills its main space with the fixture's topics and ideas, whose
// ids are fixed (TWORK, FI1, IN1), so answers can be pinned as whole texts. Both tests go through
// expect_calls, which takes commands with their arguments and expected answers. Each test gets its
// own app and seed, so the many writes of the second cannot disturb the lists pinned in the first.
class TopicCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting comes first: the seed is written into the running app's space.
    app.start(app.test_mode_paths());
    seed_notebook(app);
  }
  ShellApp app;
};

// A note as the topic lists and the inbox show it. The caller gives only month, day, hour and
// minute: "09-01T09:00" becomes "2026-09-01T09:00:00.000Z". The content is not escaped, so it must
// hold no quotes or backslashes.
std::string note(const std::string& id, const std::string& content, const std::string& created) {
  return R"({"id":")" + id + R"(","content":")" + content + R"(","created_at":"2026-)" + created +
         R"(:00.000Z"})";
}

// Filed under three topics at once, TWORK, THOME and TLOOSE, so it shows up in each of their
// trees.
const std::string kTopicFI1 = note("FI1", "整理书架", "09-01T09:00");
const std::string kTopicFI2 = note("FI2", "改过的文", "09-04T08:00");
const std::string kTopicFI3 = note("FI3", "第三篇", "09-02T10:00");

// Notes stand newest first within a topic: FI3 of 09-02 comes before FI1 of 09-01.
const std::string kWorkTree =
    R"({"id":"TWORK","title":"工作","color":"#AA3300","position":"a1","kind":"领域","notes":[)" + kTopicFI3 +
    "," + kTopicFI1 + "]}";
const std::string kHomeTree =
    R"({"id":"THOME","title":"家","color":null,"position":"a2","kind":null,"notes":[)" + kTopicFI2 + "," +
    kTopicFI1 + "]}";
// A null position marks a topic that has never been put in order; such topics are listed after
// those with one.
const std::string kLooseTree =
    R"({"id":"TLOOSE","title":"散","color":null,"position":null,"kind":null,"notes":[)" + kTopicFI1 + "]}";

// The same topics in two orders. The first two lists go by position, a1, a2, a3, with the unplaced
// topics last. The tree goes by each topic's newest note instead, so THOME (09-04) passes TWORK
// (09-02), TLOOSE (09-01) comes last, and TBOARD and TLATE, having no notes, drop out.
TEST_F(TopicCommands, ListsAnswerTheirRecordsInTopicOrder) {
  expect_calls(app, {
      {"list_topics", in_main(),
       R"([{"id":"TWORK","title":"工作","color":"#AA3300","kind":"领域"},)"
       R"({"id":"THOME","title":"家","color":null,"kind":null},)"
       R"({"id":"TBOARD","title":"看板","color":"#00ff00","kind":null},)"
       R"({"id":"TLOOSE","title":"散","color":null,"kind":null},)"
       R"({"id":"TLATE","title":"后来","color":null,"kind":null}])"},
      // A topic that only a task or a trashed idea carries has no notes.
      {"list_topics_full", in_main(),
       "[" + kWorkTree + "," + kHomeTree +
           R"(,{"id":"TBOARD","title":"看板","color":"#00ff00","position":"a3","kind":null,"notes":[]},)" +
           kLooseTree + R"(,{"id":"TLATE","title":"后来","color":null,"position":null,"kind":null,"notes":[]}])"},
      // Only topics with notes, the one with the newest note first.
      {"list_topic_tree", in_main(), "[" + kHomeTree + "," + kWorkTree + "," + kLooseTree + "]"},
  });
}

// The writes build on each other, and the two lists at the end check their sum. Leaving out a
// colour or kind clears it, so TWORK ends with null for both. Merging TLOOSE and TLATE into TWORK
// removes both, and FI1, already under TWORK, still appears there once. TBOARD cannot be placed
// after TLOOSE because TLOOSE has no position. FI2 loses its only topic and joins IN3 in the
// inbox, while IN1 and IN2 have moved to THOME.
TEST_F(TopicCommands, WritesAnswerTheirResultsRefusalsChangeNothing) {
  Json created = app.call_ok("create_topic", in_main({{"title", "  新主题 "}}));
  // The id is new in every run, so only its form can be checked. A failure stops the test, as the
  // final list is built with this id.
  ASSERT_TRUE(clock::is_canonical_ulid(created.get<std::string>())) << created;
  // Kept for the final list, where the new topic has its trimmed title and position "a4", behind
  // the seeded a1 to a3.
  const std::string new_id = created;
  expect_calls(app, {
      {"create_topic", in_main({{"title", "工作"}}), "error: 标签「工作」已存在"},
      {"create_topic", in_main({{"title", " \u3000"}}), "error: 主题标题不能为空"},
      {"update_topic", in_main({{"id", "TLOOSE"}, {"title", " 散开 "}}), "null"},
      {"update_topic", in_main({{"id", "TLOOSE"}, {"title", "家"}}), "error: 标签「家」已存在"},
      {"update_topic", in_main({{"id", "NOPE"}, {"title", "x"}}),
       "error: 更新主题失败:主题不存在,影响行数 0"},
      {"set_topic_color", in_main({{"id", "THOME"}, {"color", "#aBcDeF"}}), "null"},
      {"set_topic_color", in_main({{"id", "TWORK"}}), "null"},
      {"set_topic_color", in_main({{"id", "TBOARD"}, {"color", nullptr}}), "null"},
      {"set_topic_color", in_main({{"id", "THOME"}, {"color", "#12345"}}),
       "error: 颜色格式非法(应为 #RRGGBB):#12345"},
      {"set_topic_color", in_main({{"id", "THOME"}, {"color", "1234567"}}),
       "error: 颜色格式非法(应为 #RRGGBB):1234567"},
      {"set_topic_kind", in_main({{"id", "THOME"}, {"kind", "地点"}}), "null"},
      {"set_topic_kind", in_main({{"id", "TWORK"}}), "null"},
      {"set_topic_kind", in_main({{"id", "THOME"}, {"kind", "a\tb"}}),
       R"(error: topic kind 不得含控制字符(含 NUL):"a\tb")"},
      {"reorder_topic", in_main({{"id", "TLATE"}, {"prevId", "TWORK"}, {"nextId", "THOME"}}), "null"},
      {"reorder_topic", in_main({{"id", "TBOARD"}, {"prevId", "TLOOSE"}}),
       "error: 前一个标签已变化(不存在或未定序),已忽略本次排序,请重试"},
      {"reorder_topic", in_main({{"id", "NOPE"}}), "error: 标签不存在:NOPE"},
      {"file_note_to_topic", in_main({{"id", "IN1"}, {"topicId", "THOME"}}), R"("THOME")"},
      // A new title that a topic already bears files under that topic.
      {"file_note_to_topic", in_main({{"id", "IN2"}, {"newTitle", " 家 "}}), R"("THOME")"},
      {"file_note_to_topic", in_main({{"id", "IN3"}, {"topicId", "THOME"}, {"newTitle", "家"}}),
       "error: 必须且只能指定一个主题(已有 id 或新标题)"},
      {"file_note_to_topic", in_main({{"id", "IN3"}, {"topicId", nullptr}}),
       "error: 必须且只能指定一个主题(已有 id 或新标题)"},
      {"file_note_to_topic", in_main({{"id", "TK1"}, {"topicId", "THOME"}}),
       "error: 只有灵感可以归类到标签"},
      {"file_note_to_topic", in_main({{"id", "TR2"}, {"topicId", "THOME"}}),
       "error: 回收站中的条目不能归类"},
      // The only topic of a filed idea: it goes back to the inbox.
      {"remove_note_topic", in_main({{"id", "FI2"}, {"topicId", "THOME"}}), "null"},
      {"remove_note_topic", in_main({{"id", "TK1"}, {"topicId", "TBOARD"}}),
       "error: 只有灵感可以在这里去标签(任务请在看板去标签)"},
      {"remove_note_topic", in_main({{"id", "TR1"}, {"topicId", "TWORK"}}),
       "error: 回收站中的条目不能改标签"},
      {"merge_topics", in_main({{"sourceIds", Json::array()}, {"targetId", "TWORK"}}),
       "error: 没有要合并的源主题"},
      {"merge_topics", in_main({{"sourceIds", {"TWORK"}}, {"targetId", "TWORK"}}),
       "error: 存续主题不能同时是被合并的源主题"},
      {"merge_topics", in_main({{"sourceIds", {"TLOOSE", "TLOOSE"}}, {"targetId", "TWORK"}}),
       "error: 源主题列表有重复"},
      {"merge_topics",
       in_main({{"sourceIds", {"TLOOSE", "TLATE"}}, {"targetId", "TWORK"}, {"newTitle", "工作区"}}),
       R"("TWORK")"},
      {"delete_topic", in_main({{"id", "TBOARD"}}), "null"},
      {"delete_topic", in_main({{"id", "NOPE"}}), "error: 删除主题失败:主题不存在,影响行数 0"},
      {"list_topics_full", in_main(),
       R"([{"id":"TWORK","title":"工作区","color":null,"position":"a1","kind":null,"notes":[)" + kTopicFI3 +
           "," + kTopicFI1 + "]}," +
           R"({"id":"THOME","title":"家","color":"#aBcDeF","position":"a2","kind":"地点","notes":[)" +
           note("IN2", "第二个想法:1000 件", "09-02T08:00") + "," + kTopicFI1 + "," +
           note("IN1", "买牛奶", "09-01T08:00") + "]}," + R"({"id":")" + new_id +
           R"(","title":"新主题","color":null,"position":"a4","kind":null,"notes":[]}])"},
      {"list_inbox", in_main(),
       "[" + kTopicFI2 + "," + note("IN3", "third idea, 100% sure", "09-03T08:00") + "]"},
  });
}

}  // namespace
}  // namespace quorvel::testing
