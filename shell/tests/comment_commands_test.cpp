// The comment commands through the dispatcher: the page and count records
// member for member, paging with the cursor the page hands back, the
// storage sentences passed on, the frame's refusals, and refusals that leave
// the space as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "item_extras_fixture.h"

namespace quorvel::testing::item_extras {
namespace {

using app_lib::dispatch::Json;

// Runs the comment commands as JSON calls against the fixture's application and compares the
// answers as exact text or as parsed fields. Rows come from raw SQL, which fixes ids and times so
// that order and cursors can be predicted, or from the add command, whose id and time the test
// reads back. The paging tests feed each page's next_cursor into the next call. The write tests
// then look at counts, a snapshot or the recorded operations to see what a call left behind.
class CommentCommands : public ItemExtrasTest {
 protected:
  // Comments written straight into the table with fixed ids and times; a
  // missing device is a comment moved in from another space.
  void seed_comment(std::string_view id, std::string_view item, std::string_view content,
                    std::string_view created_at, std::optional<std::string_view> device) {
    // The flag row exists only around the insert and is deleted in the same batch, so commands
    // called afterwards never run with it set. Values are pasted into the SQL as they are, so a
    // text given here must not contain a single quote. The device brings its own quotes, which
    // lets a missing one become SQL NULL instead of the text 'NULL'.
    exec(fmt::format(
        "INSERT INTO sync_replay_active (flag) VALUES (1);"
        "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
        "VALUES ('{}', '{}', '{}', '{}', {});"
        "DELETE FROM sync_replay_active;",
        id, item, content, created_at, device ? fmt::format("'{}'", *device) : "NULL"));
  }
  Json list_args(std::string_view item, Json cursor = nullptr) {
    Json args = {{"spaceId", "main"}, {"itemId", item}};
    // A null cursor leaves the key out, so the first page is requested by absence; a null that is
    // really sent has its own case in the table of answers.
    if (!cursor.is_null()) args["cursor"] = std::move(cursor);
    return args;
  }
  std::string add(std::string_view item, std::string_view content) {
    return app.call_ok("add_item_comment", {{"spaceId", "main"}, {"itemId", item}, {"content", content}});
  }
};

// The seeds are inserted oldest first for kTask, yet the 10:00 comment must come before the 09:00
// one, so insertion order can't pass for the right order. The third comment belongs to another
// item and must show up only in that item's page and in the counts.
TEST_F(CommentCommands, AnswersTheirRecordsMemberForMember) {
  seed_comment("01J9ZZC0000000000000000001", kTask, "第一条", "2026-09-02T09:00:00.000Z", "01HAAAAAAAAAAAAAAAAAAAAAAA");
  seed_comment("01J9ZZC0000000000000000002", kTask, "搬来的", "2026-09-02T10:00:00.000Z", std::nullopt);
  seed_comment("01J9ZZC0000000000000000003", kIdea, "想法下的", "2026-09-01T09:00:00.000Z", "01HBBBBBBBBBBBBBBBBBBBBBBB");

  const struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"list_item_comments", list_args(kTask),
       R"({"rows":[)"
       R"({"id":"01J9ZZC0000000000000000002","content":"搬来的","created_at":"2026-09-02T10:00:00.000Z","born_device":null},)"
       R"({"id":"01J9ZZC0000000000000000001","content":"第一条","created_at":"2026-09-02T09:00:00.000Z","born_device":"01HAAAAAAAAAAAAAAAAAAAAAAA"}],)"
       R"("next_cursor":["2026-09-02T09:00:00.000Z","01J9ZZC0000000000000000001"],"has_more":false})"},
      // The cursor the page handed back resumes after its last row.
      {"list_item_comments",
       list_args(kTask, Json::array({"2026-09-02T10:00:00.000Z", "01J9ZZC0000000000000000002"})),
       R"({"rows":[)"
       R"({"id":"01J9ZZC0000000000000000001","content":"第一条","created_at":"2026-09-02T09:00:00.000Z","born_device":"01HAAAAAAAAAAAAAAAAAAAAAAA"}],)"
       R"("next_cursor":["2026-09-02T09:00:00.000Z","01J9ZZC0000000000000000001"],"has_more":false})"},
      {"list_item_comments",
       list_args(kTask, Json::array({"2026-09-02T09:00:00.000Z", "01J9ZZC0000000000000000001"})),
       R"({"rows":[],"next_cursor":null,"has_more":false})"},
      // An explicit null cursor is the first page.
      {"list_item_comments", {{"spaceId", "main"}, {"itemId", kIdea}, {"cursor", nullptr}},
       R"({"rows":[{"id":"01J9ZZC0000000000000000003","content":"想法下的","created_at":"2026-09-01T09:00:00.000Z","born_device":"01HBBBBBBBBBBBBBBBBBBBBBBB"}],)"
       R"("next_cursor":["2026-09-01T09:00:00.000Z","01J9ZZC0000000000000000003"],"has_more":false})"},
      // No item check: an unknown item has an empty page.
      {"list_item_comments", list_args("NO-SUCH-ITEM"), R"({"rows":[],"next_cursor":null,"has_more":false})"},
      {"item_comment_counts", {{"spaceId", "main"}},
       fmt::format(R"({{"{}":1,"{}":2}})", kIdea, kTask)},
  };
  // Whole answers are compared as text, so the order of members, an explicit null and an added
  // member all count as differences.
  for (const auto& c : cases) {
    EXPECT_EQ(app.call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
}

TEST_F(CommentCommands, AddingTrimsAndDeletingTwiceSucceedsWithOneTombstone) {
  EXPECT_EQ(app.call("item_comment_counts", {{"spaceId", "main"}}), "{}");
  // The blanks include U+3000, the ideographic space, so trimming that knows only ASCII blanks
  // would fail here.
  std::string id = add(kIdea, " \u3000 要记得带伞\n");
  Json page = app.call_ok("list_item_comments", list_args(kIdea));
  ASSERT_EQ(page["rows"].size(), 1u);
  const Json& row = page["rows"][0];
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["content"], "要记得带伞");
  std::string created_at = row["created_at"];
  // The length and the last letter pin the form of the seeded times: 10 characters of date, the T,
  // 12 of time with milliseconds and the Z make 24. The cursor carries this text, so its form
  // matters for paging too.
  EXPECT_EQ(created_at.size(), 24u);
  EXPECT_EQ(created_at.back(), 'Z');
  EXPECT_TRUE(row["born_device"].is_string());
  EXPECT_EQ(app.call("item_comment_counts", {{"spaceId", "main"}}), fmt::format(R"({{"{}":1}})", kIdea));

  Json remove = {{"spaceId", "main"}, {"id", id}};
  EXPECT_EQ(app.call("delete_item_comment", remove), "null");
  // Taken between the two deletions, so that the second one, which also answers null, can be shown
  // to write nothing at all.
  const Snapshot after_first = app.main_snapshot();
  EXPECT_EQ(app.call("delete_item_comment", remove), "null");
  EXPECT_EQ(app.main_snapshot(), after_first);
  EXPECT_EQ(app.call("item_comment_counts", {{"spaceId", "main"}}), "{}");
  // The operations are read straight from the database under the runtime's read lock. Filtering by
  // entity and kind leaves out the operation for adding the comment, and the list must then hold
  // the deleted id exactly once.
  auto lock = app.main_runtime()->read_lock();
  std::vector<std::string> tombstones;
  for (const OpRow& op : ops(lock.conn)) {
    if (op.entity == "comment" && op.kind == "tombstone") tombstones.push_back(op.entity_id);
  }
  EXPECT_EQ(tombstones, std::vector<std::string>{id});
}

TEST_F(CommentCommands, PagesFollowTheCursorThroughEveryComment) {
  // 120 comments, the first 60 sharing one time, so that the id breaks ties:
  // newest first is then simply the highest number first.
  std::string sql = "INSERT INTO sync_replay_active (flag) VALUES (1);";
  std::vector<std::string> newest_first;
  // Four digits with leading zeros make the text order of the ids the same as their number order,
  // which the tie-break relies on.
  for (int i = 119; i >= 0; --i) newest_first.push_back(fmt::format("01J9ZZC000000000000000{:04}", i));
  for (int i = 0; i < 120; ++i) {
    // Numbers 60 to 119 get the minutes 10:00 to 10:59, each its own time and all later than the
    // shared 09:00. The pages are then 119 to 70, 69 to 20 and 19 to 0. The second page crosses
    // into the tied times, and its cursor stops among them, so a cursor comparing times alone
    // would skip or repeat rows.
    std::string time = i < 60 ? "2026-09-02T09:00:00.000Z"
                              : fmt::format("2026-09-02T10:{:02}:00.000Z", i - 60);
    sql += fmt::format(
        "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
        "VALUES ('01J9ZZC000000000000000{:04}', '{}', 'c{}', '{}', '01HAAAAAAAAAAAAAAAAAAAAAAA');",
        i, kTask, i, time);
  }
  exec(sql + "DELETE FROM sync_replay_active;");

  std::vector<std::string> seen;
  std::vector<size_t> sizes;
  std::vector<bool> more;
  Json cursor = nullptr;
  // Three pages are expected; the fourth round is there so that a has_more that stays true ends in
  // a wrong list of sizes and not in an endless loop.
  for (int page_number = 0; page_number < 4; ++page_number) {
    Json page = app.call_ok("list_item_comments", list_args(kTask, cursor));
    sizes.push_back(page["rows"].size());
    more.push_back(page["has_more"]);
    for (const Json& row : page["rows"]) seen.push_back(row["id"]);
    ASSERT_FALSE(page["next_cursor"].is_null());
    const Json& last = page["rows"].back();
    // The cursor is the last row's time followed by its id, and it is present on the final page
    // too. Only has_more tells that nothing follows.
    EXPECT_EQ(page["next_cursor"], Json::array({last["created_at"], last["id"]}));
    if (!page["has_more"]) break;
    cursor = page["next_cursor"];
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(seen, newest_first);
  EXPECT_EQ(app.call("item_comment_counts", {{"spaceId", "main"}}), fmt::format(R"({{"{}":120}})", kTask));
}

// Each text is 200,000 bytes, just under the limit for one comment, so three rows are far below
// the 50 a page can hold and still take three pages. A comment that fills a page alone must still
// be returned, or paging could never get past it.
TEST_F(CommentCommands, LongCommentsFillAPageEachByTheirBytes) {
  const std::string long_text(200'000, 'x');
  for (int i = 0; i < 3; ++i) add(kIdea, long_text);
  std::vector<bool> more;
  Json cursor = nullptr;
  for (int page_number = 0; page_number < 3; ++page_number) {
    Json page = app.call_ok("list_item_comments", list_args(kIdea, cursor));
    EXPECT_EQ(page["rows"].size(), 1u);
    more.push_back(page["has_more"]);
    cursor = page["next_cursor"];
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

TEST_F(CommentCommands, RefusalsAnswerTheirSentenceAndChangeNothing) {
  auto add_args = [](std::string_view item, const std::string& content, std::string_view space = "main") {
    return Json{{"spaceId", space}, {"itemId", item}, {"content", content}};
  };
  std::string lower(kIdea);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF. The result has the right length and letters and differs from a valid id only
  // in case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* command;
    Json args;
    std::string message;
  } cases[] = {
      {"add_item_comment", add_args(kIdea, " \n\u3000\t "), "留言不能为空"},
      {"add_item_comment", add_args(kIdea, "  " + std::string(204'801, 'y') + "\n"),
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"add_item_comment", add_args(lower, "小写的 id"),
       "这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)"},
      {"add_item_comment", add_args(kIdea.substr(0, 25), "短了一位"),
       "这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)"},
      {"add_item_comment", add_args("01J9ZZ0000000000000000000Z", "没有这条"), "条目不存在(可能已被删除)"},
      {"add_item_comment", add_args(kIdea, "写到别处", "nope"), "未知空间:nope"},
      {"delete_item_comment", {{"spaceId", "nope"}, {"id", "X"}}, "未知空间:nope"},
      {"list_item_comments", {{"spaceId", "nope"}, {"itemId", kIdea}}, "未知空间:nope"},
      {"item_comment_counts", {{"spaceId", "nope"}}, "未知空间:nope"},
  };
  // The length case sends 204,804 bytes, but its sentence names 204,801, the size after trimming.
  // Likewise an id of the wrong form and a well-formed id that matches no item get different
  // sentences.
  for (const auto& c : cases) expect_refused(c.command, c.args, c.message);

  // Exactly the limit once trimmed is accepted: surrounding blanks don't count.
  add(kIdea, "\n " + std::string(204'800, 'y') + " \t");
}

TEST_F(CommentCommands, TheFiveHundredAndFirstCommentIsRefused) {
  std::string sql = "INSERT INTO sync_replay_active (flag) VALUES (1);";
  // The rows are seeded up to 499, so the command itself writes the 500th and the limit is tested
  // from both sides: 500 is accepted, 501 refused.
  for (int i = 0; i < 499; ++i) {
    sql += fmt::format(
        "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
        "VALUES ('01J9ZZC000000000000000{:04}', '{}', 'c', '2026-09-02T09:00:00.000Z', NULL);",
        i, kIdea);
  }
  exec(sql + "DELETE FROM sync_replay_active;");
  add(kIdea, "第 500 条");
  expect_refused("add_item_comment", {{"spaceId", "main"}, {"itemId", kIdea}, {"content", "第 501 条"}},
                 "这条已经有 500 条留言(上限 500),删掉几条再写");
}

TEST_F(CommentCommands, WritesWaitForTheRestartWhileReadsGoOn) {
  // The comment has to be added before the restart reason is set, since afterwards the same
  // command is refused. It also gives the refused deletion a real target, which the reads below
  // must still find.
  std::string id = add(kIdea, "重启前");
  app.set_restart_reason("初始同步已装配");
  const std::string refusal = "此空间需要重启青札完成初始同步装配:初始同步已装配";
  expect_refused("add_item_comment", {{"spaceId", "main"}, {"itemId", kIdea}, {"content", "重启中"}},
                 refusal);
  expect_refused("delete_item_comment", {{"spaceId", "main"}, {"id", id}}, refusal);
  EXPECT_EQ(app.call_ok("list_item_comments", list_args(kIdea))["rows"][0]["id"], id);
  EXPECT_EQ(app.call("item_comment_counts", {{"spaceId", "main"}}), fmt::format(R"({{"{}":1}})", kIdea));
}

}  // namespace
}  // namespace quorvel::testing::item_extras
