/*
 * Exercises the life of an idea: capture, edit, recycle bin, restore, purge and deletion from the
 * inbox. A success is checked in the tables and in the op log together, because a change has to
 * reach both or neither. Refusals are compared by their exact message and must leave the space
 * unchanged. To test rollback, some cases install a trigger that rejects op inserts, so the
 * failure comes after the row has been written.
 */
#include "notes/ideas.h"

#include <gtest/gtest.h>

#include <functional>

#include "notes/notebook_fixture.h"
#include "repo/content_limit.h"

namespace quorvel::notes {
namespace {

using testing::TestSpace;

using testing::must;

using testing::must_ok;

// Rebuilds the expected refusal text; the size reported is that of the rejected content, in bytes.
std::string limit_message(size_t bytes) {
  return "内容太长(" + std::to_string(bytes) + " 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件";
}

// Makes every op append fail, so a write that already happened must roll back.
void refuse_ops(TestSpace& space) {
  // A TEMP trigger belongs to this connection and leaves the main schema alone. RAISE(ABORT)
  // undoes the failing insert but keeps the transaction open, so earlier writes vanish only if the
  // operation rolls back itself. The text given here is the message the tests expect to see.
  testing::must_exec(space.conn,
                     "CREATE TEMP TRIGGER refuse_ops BEFORE INSERT ON oplog "
                     "BEGIN SELECT RAISE(ABORT, 'op log refused'); END");
}

TEST(CaptureTest, OneRowAndOneCreateOpWithTheBirthSnapshot) {
  TestSpace space;
  // Leading spaces and the trailing tab and newline are there to show that nothing is trimmed.
  const std::string content = "  想法 with spaces\t\n";
  std::string id = must(capture(space.conn, space.clock, content));

  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(testing::scalar(space.conn, "SELECT content FROM items"), content);
  auto ops = testing::ops(space.conn);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity, "item");
  EXPECT_EQ(ops[0].entity_id, id);
  EXPECT_EQ(ops[0].kind, "create");
  EXPECT_EQ(ops[0].origin_seq, 1);
  const std::string created_at = testing::scalar(space.conn, "SELECT created_at FROM items");
  // Compared as parsed JSON, so key order does not matter, but the null fields must be present: a
  // payload that leaves out due_on would not be equal.
  EXPECT_EQ(ops[0].payload(), (nlohmann::json{{"born_device", space.clock.device_id},
                                              {"born_stage", "inbox"},
                                              {"content", content},
                                              {"created_at", created_at},
                                              {"due_on", nullptr},
                                              {"position", nullptr},
                                              {"priority", nullptr},
                                              {"stage", "inbox"}}));
  // Capture must have closed its own transaction, or the next operation on this connection would
  // run inside it.
  EXPECT_FALSE(space.conn.in_transaction());
}

TEST(CaptureTest, EmptyAndBlankContentAreStoredAsTyped) {
  TestSpace space;
  // Blank text is accepted here, whereas edit refuses it. Each row is looked up by its own id
  // because both stay in the table.
  for (const std::string content : {"", "   "}) {
    std::string id = must(capture(space.conn, space.clock, content));
    EXPECT_EQ(testing::scalar(space.conn, "SELECT content FROM items WHERE id = '" + id + "'"),
              content);
  }
  EXPECT_EQ(testing::ops(space.conn).size(), 2u);
}

TEST(CaptureTest, TheLimitCountsBytes) {
  TestSpace space;
  // Exactly at the limit is accepted; the refusal below is for one byte more, 204,801.
  EXPECT_TRUE(capture(space.conn, space.clock, std::string(repo::CONTENT_MAX_BYTES, 'x')).ok());
  EXPECT_REFUSED_UNCHANGED(space,
                           capture(space.conn, space.clock, std::string(204'801, 'x')),
                           limit_message(204'801));
  // 68,267 three-byte characters are 204,801 bytes.
  std::string wide;
  // Counted in characters this text would be far under the limit, 68,267 against 204,800, so the
  // case fails if the check ever counts characters.
  for (int i = 0; i < 68'267; ++i) wide += "字";
  EXPECT_REFUSED_UNCHANGED(space, capture(space.conn, space.clock, wide), limit_message(204'801));
}

TEST(CaptureTest, AFailedOpTakesTheRowBackWithIt) {
  TestSpace space;
  refuse_ops(space);
  EXPECT_REFUSED_UNCHANGED(space, capture(space.conn, space.clock, "lost?"), "op log refused");
}

class IdeaOpsTest : public ::testing::Test {
 protected:
  // Each item stands for one state that an operation must accept or refuse. TASK_TRASHED differs
  // from TRASHED in being a task, which separates "not an idea" from "not in the recycle bin".
  // TASK and SEALED can share key a0 because they are in different stages.
  void SetUp() override {
    testing::seed_item(space, {.id = "INBOX", .content = "inbox idea"});
    testing::seed_item(space, {.id = "FILED", .content = "filed idea", .stage = "filed"});
    testing::seed_item(space, {.id = "TRASHED", .content = "old idea", .stage = "filed",
                               .archived_at = "2026-09-02T00:00:00Z"});
    testing::seed_item(space, {.id = "TASK", .content = "task", .stage = "todo", .position = "a0"});
    testing::seed_item(space, {.id = "TASK_TRASHED", .content = "task", .stage = "todo",
                               .archived_at = "2026-09-02T00:00:00Z", .position = "a1"});
    testing::seed_item(space, {.id = "SEALED", .content = "done", .stage = "done",
                               .sealed_at = "2026-09-03T00:00:00Z", .position = "a0"});
    testing::seed_topic(space, {.id = "T", .title = "topic", .position = "a0"});
    testing::seed_link(space, "FILED", "T");
    testing::seed_link(space, "TRASHED", "T");
  }
  TestSpace space;
};

TEST_F(IdeaOpsTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<Status(TestSpace&)> call;
    std::string message;
  };
  // One lambda below captures this string by reference, so it has to outlive the case table.
  const std::string over_limit(204'801, 'x');
  // The blank edit includes U+3000, the full-width space, so trimming ASCII whitespace alone is
  // not enough. Archive, restore, purge and inbox deletion give one message for several causes: an
  // unknown id, a task and an item in the wrong state read the same, as an operation that touched
  // 0 rows. Restoring or purging TASK_TRASHED must fail although it is archived, since these calls
  // handle ideas only.
  const Case cases[] = {
      {"edit to blank", [](auto& s) { return edit(s.conn, s.clock, "INBOX", " \u3000\n"); },
       "灵感内容不能为空"},
      {"edit over the limit", [&](auto& s) { return edit(s.conn, s.clock, "INBOX", over_limit); },
       limit_message(204'801)},
      {"edit unknown", [](auto& s) { return edit(s.conn, s.clock, "NOPE", "x"); }, "灵感不存在"},
      {"edit in recycle bin", [](auto& s) { return edit(s.conn, s.clock, "TRASHED", "x"); },
       "回收站中的条目不可编辑"},
      {"edit unchanged", [](auto& s) { return edit(s.conn, s.clock, "INBOX", "inbox idea"); },
       "内容未改变,无需保存"},
      {"edit sealed task", [](auto& s) { return edit(s.conn, s.clock, "SEALED", "x"); },
       "已归档的成就不可修改:请先取消归档"},
      {"archive archived", [](auto& s) { return archive(s.conn, s.clock, "TRASHED"); },
       "移入回收站失败:这条灵感不存在或已在回收站,影响行数 0"},
      {"archive task", [](auto& s) { return archive(s.conn, s.clock, "TASK"); },
       "移入回收站失败:这条灵感不存在或已在回收站,影响行数 0"},
      {"archive unknown", [](auto& s) { return archive(s.conn, s.clock, "NOPE"); },
       "移入回收站失败:这条灵感不存在或已在回收站,影响行数 0"},
      {"restore live", [](auto& s) { return restore(s.conn, s.clock, "FILED"); },
       "还原失败:这条灵感不在回收站,影响行数 0"},
      {"restore archived task", [](auto& s) { return restore(s.conn, s.clock, "TASK_TRASHED"); },
       "还原失败:这条灵感不在回收站,影响行数 0"},
      {"purge live", [](auto& s) { return purge(s.conn, s.clock, "INBOX"); },
       "彻底删除失败:这条灵感不在回收站,删除行数 0"},
      {"purge archived task", [](auto& s) { return purge(s.conn, s.clock, "TASK_TRASHED"); },
       "彻底删除失败:这条灵感不在回收站,删除行数 0"},
      {"delete filed from inbox", [](auto& s) { return delete_inbox(s.conn, s.clock, "FILED"); },
       "删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 0"},
      {"delete unknown from inbox", [](auto& s) { return delete_inbox(s.conn, s.clock, "NOPE"); },
       "删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED_UNCHANGED(space, c.call(space), c.message);
  }
}

TEST_F(IdeaOpsTest, EditStoresTheTextAsTypedAndKeepsTheOldOne) {
  // The new text differs by one trailing space, which must count as a change and be stored; a
  // comparison of trimmed text would refuse it as unchanged.
  must_ok(edit(space.conn, space.clock, "INBOX", "inbox idea "));
  EXPECT_EQ(testing::scalar(space.conn, "SELECT content FROM items WHERE id = 'INBOX'"),
            "inbox idea ");
  EXPECT_EQ(testing::scalar(space.conn, "SELECT content FROM item_revisions WHERE item_id = 'INBOX'"),
            "inbox idea");
  // A task's title is its content.
  must_ok(edit(space.conn, space.clock, "TASK", "renamed task"));
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                R"(item INBOX set_field {"field":"content","value":"inbox idea "})",
                R"(item TASK set_field {"field":"content","value":"renamed task"})"}));
}

TEST_F(IdeaOpsTest, AFailedOpRollsTheEditBack) {
  // Stays in force for the three calls below. They cover an update of the content, an update of
  // the recycle bin mark and a delete, each of which must be undone when its op is rejected.
  refuse_ops(space);
  EXPECT_REFUSED_UNCHANGED(space, edit(space.conn, space.clock, "INBOX", "new"), "op log refused");
  EXPECT_REFUSED_UNCHANGED(space, archive(space.conn, space.clock, "INBOX"), "op log refused");
  EXPECT_REFUSED_UNCHANGED(space, purge(space.conn, space.clock, "TRASHED"), "op log refused");
}

TEST_F(IdeaOpsTest, ArchiveAndRestoreSendTheRecycleBinMark) {
  must_ok(archive(space.conn, space.clock, "FILED"));
  // Read before the restore, which sets the column back to NULL; the expected op needs the value
  // the clock gave.
  const std::string archived_at =
      testing::scalar(space.conn, "SELECT archived_at FROM items WHERE id = 'FILED'");
  // Both columns must carry the same timestamp, so archiving has to take the time once and use it
  // twice.
  EXPECT_EQ(testing::scalar(space.conn, "SELECT updated_at FROM items WHERE id = 'FILED'"),
            archived_at);
  must_ok(restore(space.conn, space.clock, "FILED"));
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                R"(item FILED set_field {"field":"archived_at","value":")" + archived_at + R"("})",
                R"(item FILED set_field {"field":"archived_at","value":null})"}));
  // Back where it was, under the same topic.
  EXPECT_EQ(testing::scalar(space.conn, "SELECT stage || ' ' || (archived_at IS NULL) FROM items "
                                        "WHERE id = 'FILED'"),
            "filed 1");
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM item_topic WHERE item_id = 'FILED'"), 1);
}

TEST_F(IdeaOpsTest, PurgeTakesEverythingOfTheIdeaWithOneTombstone) {
  testing::must_exec(space.conn, "UPDATE items SET content = 'older' WHERE id = 'TRASHED'");
  // Together with the image below and the topic link from SetUp, this gives the idea rows in the
  // dependent tables. Without them the zero counts at the end would prove little.
  testing::must_exec(space.conn,
                     "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
                     "VALUES ('C0000000000000000000000001', 'TRASHED', 'c', "
                     "'2026-09-03T00:00:00.000Z', "
                     "(SELECT value FROM sync_meta WHERE key = 'device_id'))");
  testing::must_exec(space.conn,
                     "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
                     "('IMG', 'TRASHED', 1, x'00', 'image/png', '2026-09-03T00:00:00Z')");
  must_ok(purge(space.conn, space.clock, "TRASHED"));
  // The dependent rows get no ops of their own; the item's tombstone stands for all of them.
  EXPECT_EQ(testing::op_lines(space.conn), (std::vector<std::string>{"item TRASHED tombstone {}"}));
  for (const char* table : {"items", "item_topic", "item_revisions", "item_comment", "item_image"}) {
    SCOPED_TRACE(table);
    // items is keyed by id and the other tables by item_id, so the condition becomes WHERE id =
    // 'TRASHED' or WHERE item_id = 'TRASHED'. The inner parentheses are needed because + binds
    // tighter than ?:.
    EXPECT_EQ(testing::count_rows(space.conn, std::string("SELECT COUNT(*) FROM ") + table +
                                                  (std::string(table) == "items" ? " WHERE id" : " WHERE item_id") +
                                                  " = 'TRASHED'"),
              0);
  }
}

TEST_F(IdeaOpsTest, DeleteInboxRemovesALiveInboxIdea) {
  must_ok(delete_inbox(space.conn, space.clock, "INBOX"));
  EXPECT_EQ(testing::op_lines(space.conn), (std::vector<std::string>{"item INBOX tombstone {}"}));
  EXPECT_EQ(testing::count_rows(space.conn, "SELECT COUNT(*) FROM items WHERE id = 'INBOX'"), 0);
}

TEST(PurgeAllTest, EmptyRecycleBinWritesNothing) {
  TestSpace space;
  // A live item makes sure that zero means nothing was archived, not that the table was empty.
  testing::seed_item(space, {.id = "LIVE"});
  const auto before = testing::snapshot(space.conn);
  EXPECT_EQ(must(purge_all_archived(space.conn, space.clock)), 0u);
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(PurgeAllTest, TombstonesComeNewestArchiveFirstAndTasksStay) {
  TestSpace space;
  // Seeded out of order on purpose for the check: neither insertion order nor its reverse gives
  // NEWEST, MIDDLE, OLDEST. OLDEST is a filed idea, so the purge must cover both idea stages.
  testing::seed_item(space, {.id = "MIDDLE", .archived_at = "2026-09-05T00:00:00Z"});
  testing::seed_item(space, {.id = "OLDEST", .stage = "filed", .archived_at = "2026-09-04T00:00:00Z"});
  testing::seed_item(space, {.id = "NEWEST", .archived_at = "2026-09-06T00:00:00Z"});
  // Has the latest archive time of all, so if tasks were not left out its tombstone would come
  // first and the count would be 4.
  testing::seed_item(space, {.id = "TASK", .stage = "todo", .archived_at = "2026-09-07T00:00:00Z",
                             .position = "a0"});
  testing::seed_item(space, {.id = "LIVE"});
  EXPECT_EQ(must(purge_all_archived(space.conn, space.clock)), 3u);
  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{"item NEWEST tombstone {}", "item MIDDLE tombstone {}",
                                      "item OLDEST tombstone {}"}));
  // The inner query sorts the ids before they are joined, which keeps the expected string stable.
  EXPECT_EQ(testing::scalar(space.conn, "SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id)"),
            "LIVE,TASK");
}

}  // namespace
}  // namespace quorvel::notes
