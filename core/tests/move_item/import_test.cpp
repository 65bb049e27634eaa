/*
 * Checks the step that writes an exported package into another space. A package is built from a
 * source space and imported into a fresh target; the tests then compare the rows and the logged
 * operations with literal values. The import gives the item, images and comments new ids, matches
 * topics by title, and does its writing in one transaction with a replay flag set for part of it.
 * When it fails, the target must be exactly as before, including its stored clock and that flag.
 * Two helpers used on the way, the id generator and the comment writer, are tested directly at the
 * end.
 */
#include "move_item/import.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/bug.h"
#include "images/images.h"
#include "move_item/move_fixture.h"
#include "repo/content_limit.h"

namespace quorvel::move_item {
namespace {

using quorvel::testing::must_exec;
using quorvel::testing::ops;
using quorvel::testing::snapshot;
using testing::add_item;
using testing::add_task;
using testing::add_topic;
using testing::attach;
using testing::export_package;
using testing::ItemSpec;
using testing::link;
using testing::op_kinds_after;
using testing::scalar;
using testing::TestSpace;

// A done task with two topics, images 1 and 3 (of four numbered) and two
// comments, exported.
struct RichSource {
  // Kept alive next to the package because a test later compares the ids in this space with those
  // in the target.
  TestSpace space;
  std::string item;
  // Owned and not const, so a test can spoil single fields before importing. Such a test needs a
  // RichSource of its own.
  std::unique_ptr<MovePackage> package;

  RichSource() {
    ItemSpec spec;
    spec.stage = "done";
    spec.content = "看图1和图3";
    spec.position = "a0";
    spec.due_on = "2026-10-01";
    spec.priority = 1;
    item = add_item(space, spec);
    must_exec(space.conn,
              "UPDATE items SET done_at = '2026-09-20T10:00:00Z' WHERE id = '" + item + "'");
    // Linked in the opposite order to the byte order of the titles, so an import that simply
    // followed the order of linking would be more likely to show up in the operation check.
    link(space, item, add_topic(space, "读书"));
    link(space, item, add_topic(space, "Alpha"));
    attach(space, item, "one", "image/png");
    // The ids of the second and fourth images are kept only to delete them again. Removing the
    // last one matters: the highest remaining number is 3 while the source's counter is 4, so the
    // two can be told apart in the target.
    std::string two = attach(space, item, "two", "image/png");
    attach(space, item, "three", "image/webp");
    std::string four = attach(space, item, "four", "image/png");
    // The source's counter stays at 4; the target's follows the images it gets.
    EXPECT_TRUE(images::remove(space.conn, space.clock, two).ok());
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so
    // failures here are recorded and construction goes on.
    EXPECT_TRUE(images::remove(space.conn, space.clock, four).ok());
    testing::comment(space, item, "先到的留言");
    testing::comment(space, item, "后到的");
    package = export_package(space, item);
  }
};

TEST(ImportTest, WritesTheItemUnderNewIdsWithItsOpsInOrder) {
  RichSource source;
  TestSpace target;
  std::string existing = add_topic(target, "读书");  // matched by title, not created again
  // Adding the existing topic was itself logged, so the count is taken after it and marks where
  // the import's operations begin.
  size_t ops_before = ops(target.conn).size();

  auto imported = import(target.conn, target.clock, *source.package);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  const std::string& id = *imported;
  EXPECT_NE(id, source.item);
  EXPECT_FALSE(target.conn.in_transaction());

  // Byte order of titles: "Alpha" before "读书".
  EXPECT_EQ(
      op_kinds_after(target.conn, ops_before),
      (std::vector<std::string>{"item create", "item set_field", "topic create", "topic set_field",
                                "link link_add", "link link_add", "image image_add",
                                "image image_add", "comment create", "comment create"}));
  auto logged = ops(target.conn);
  // Keeps only the operations the import appended. The indexes below follow the list just checked:
  // 0 and 1 the item, 2 and 3 the new topic, 4 and 5 the links, 6 and 7 the images, 8 and 9 the
  // comments.
  std::vector<quorvel::testing::OpRow> mine(
      logged.begin() + static_cast<std::ptrdiff_t>(ops_before), logged.end());
  EXPECT_EQ(mine[0].entity_id, id);
  // The completion time is not part of the create operation but follows as a field change of its
  // own. An item without one gets the create operation alone.
  EXPECT_EQ(mine[1].payload()["field"], "done_at");
  EXPECT_EQ(mine[1].payload()["value"], "2026-09-20T10:00:00Z");
  EXPECT_EQ(mine[3].payload()["field"], "position");
  // A link is identified by item id and topic id joined with a colon. Links follow title order, so
  // the second one belongs to the topic that was already in the target.
  EXPECT_EQ(mine[5].entity_id, id + ":" + existing);
  EXPECT_EQ(mine[6].payload()["seq"], 1);
  EXPECT_EQ(mine[7].payload()["seq"], 3);
  // Comments keep the package's order (ascending source id).
  EXPECT_EQ(mine[8].payload()["content"], source.package->comments[0].content);
  // The comment was not written on this device, so its origin is left empty instead of naming the
  // target's device.
  EXPECT_TRUE(mine[8].payload()["born_device"].is_null());
  EXPECT_EQ(mine[9].payload()["content"], source.package->comments[1].content);
  EXPECT_EQ(mine[9].payload()["created_at"], source.package->comments[1].created_at);
  for (size_t i = 1; i < mine.size(); ++i) {
    // Clock values are compared as strings and must rise strictly, and the sequence numbers must
    // follow without a gap, so that the operations have one definite order.
    EXPECT_LT(mine[i - 1].hlc, mine[i].hlc);
    EXPECT_EQ(mine[i].origin_seq, mine[i - 1].origin_seq + 1);
  }

  EXPECT_EQ(scalar(target.conn,
                   "SELECT stage || '|' || done_at || '|' || due_on || '|' || priority "
                   "|| '|' || created_at || '|' || born_stage FROM items WHERE id = '" +
                       id + "'"),
            "todo|2026-09-20T10:00:00Z|2026-10-01|1|2026-09-01T08:00:00.123Z|todo");
  // In contrast to the comments, the item itself is recorded as born on the target's device. The
  // comparison is done in SQL and yields 1 when the two ids are equal.
  EXPECT_EQ(scalar(target.conn,
                   "SELECT born_device = (SELECT value FROM sync_meta WHERE key = "
                   "'device_id') FROM items WHERE id = '" +
                       id + "'"),
            "1");
  EXPECT_EQ(scalar(target.conn,
                   "SELECT group_concat(seq || ':' || mime || ':' || CAST(data AS TEXT), ',') "
                   "FROM (SELECT * FROM item_image WHERE item_id = '" +
                       id + "' ORDER BY seq)"),
            "1:image/png:one,3:image/webp:three");
  // The highest number imported is 3, and the deleted fourth image of the source plays no part.
  EXPECT_EQ(
      scalar(target.conn, "SELECT last_seq FROM item_image_counter WHERE item_id = '" + id + "'"),
      "3");
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM topics WHERE title = '读书'"), "1");
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM item_topic WHERE item_id = '" + id + "'"),
            "2");
  EXPECT_EQ(scalar(target.conn,
                   "SELECT group_concat(content || '|' || length(created_at) || '|' || "
                   "ifnull(born_device, 'NULL'), ',') FROM (SELECT * FROM item_comment "
                   "WHERE item_id = '" +
                       id + "' ORDER BY content)"),
            "先到的留言|24|NULL,后到的|24|NULL");
  // The flag is set only while trusted rows are written. Left behind, it would make the next
  // import fail, as one of the failure cases below shows.
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM sync_replay_active"), "0");
  // None of the source's ids was kept.
  for (const char* table : {"items", "item_image", "item_comment"}) {
    SCOPED_TRACE(table);
    std::string ids = std::string("SELECT group_concat(id, ',') FROM ") + table;
    std::string in_source = scalar(source.space.conn, ids);
    std::string in_target = scalar(target.conn, ids);
    // Ids are 26 characters long and joined by a comma, so they start at 0, 27, 54 and so on, and
    // each can be searched for in the source's list.
    for (size_t at = 0; at < in_target.size(); at += 27) {
      EXPECT_EQ(in_source.find(in_target.substr(at, 26)), std::string::npos);
    }
  }
  // The watermark of the last op is stored.
  EXPECT_EQ(scalar(target.conn, "SELECT value FROM sync_meta WHERE key = 'last_hlc'"),
            mine.back().hlc.substr(0, 22));
}

TEST(ImportTest, IdeasKeepTheirColumnAndGetNoCounterWithoutImages) {
  for (const std::string stage : {"inbox", "filed"}) {
    SCOPED_TRACE(stage);
    TestSpace source;
    ItemSpec spec;
    spec.stage = stage;
    std::string item = add_item(source, spec);
    TestSpace target;
    size_t before = ops(target.conn).size();
    // The exported package is a temporary that is destroyed at the end of this statement. The
    // returned id therefore has to stand on its own.
    auto id = import(target.conn, target.clock, *export_package(source, item));
    ASSERT_TRUE(id.ok()) << id.error().message;
    // ifnull is needed because joining a NULL position would make the whole text NULL. An idea
    // must arrive without a position.
    EXPECT_EQ(scalar(target.conn,
                     "SELECT stage || '|' || ifnull(position, 'NULL') FROM items WHERE id = '" +
                         *id + "'"),
              stage + "|NULL");
    EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM item_image_counter"), "0");
    // A plain idea has no completion time, topics, images or comments, so one create operation
    // describes it completely.
    EXPECT_EQ(op_kinds_after(target.conn, before), (std::vector<std::string>{"item create"}));
  }
}

TEST(ImportTest, TopicsAreMatchedByExactTitle) {
  TestSpace source;
  std::string item = add_item(source, ItemSpec{});
  // Two source topics titled alike (written directly: the operations keep
  // titles unique) and two that differ only in case.
  must_exec(source.conn,
            "INSERT INTO topics (id, title, created_at, updated_at) VALUES "
            "('S1', '同名', '2026-09-01T00:00:00Z', '2026-09-01T00:00:00Z'), "
            "('S2', '同名', '2026-09-01T00:00:00Z', '2026-09-01T00:00:00Z')");
  link(source, item, "S1");
  link(source, item, "S2");
  link(source, item, add_topic(source, "Rust"));
  link(source, item, add_topic(source, "rust"));
  auto package = export_package(source, item);
  // The export keeps both topics titled alike as separate entries. Merging them is left to the
  // import, which goes by title.
  ASSERT_EQ(package->topics.size(), 4u);

  TestSpace target;
  // Among several topics of one title the smallest id wins.
  must_exec(target.conn,
            "INSERT INTO topics (id, title, created_at, updated_at) VALUES "
            "('T2', 'rust', '2026-09-01T00:00:00Z', '2026-09-01T00:00:00Z'), "
            "('T1', 'rust', '2026-09-01T00:00:00Z', '2026-09-01T00:00:00Z')");
  // Unlike the two rows inserted directly, this topic is created through the helper and has a
  // position for the new ones to be placed after.
  std::string last = add_topic(target, "最后的");
  auto id = import(target.conn, target.clock, *package);
  ASSERT_TRUE(id.ok()) << id.error().message;

  // Three topics were there before and two are added: S1 and S2 become a single new topic, and
  // Rust is new because only the lower-case spelling existed.
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM topics"), "5");  // T1, T2, 最后的, Rust, 同名
  // Four source topics become three links, as the two of the same title lead to the same target
  // topic.
  EXPECT_EQ(scalar(target.conn,
                   "SELECT group_concat(title, ',') FROM (SELECT t.title FROM item_topic it "
                   "JOIN topics t ON t.id = it.topic_id WHERE it.item_id = '" +
                       *id + "' ORDER BY t.title)"),
            "Rust,rust,同名");
  // T2 was inserted first, so the choice of T1 shows that the id decides and not the order of
  // insertion.
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM item_topic WHERE topic_id = 'T1'"), "1");
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM item_topic WHERE topic_id = 'T2'"), "0");
  // New topics are placed after the last positioned one, in title order.
  std::string last_position =
      scalar(target.conn, "SELECT position FROM topics WHERE id = '" + last + "'");
  std::string rust = scalar(target.conn, "SELECT position FROM topics WHERE title = 'Rust'");
  std::string same = scalar(target.conn, "SELECT position FROM topics WHERE title = '同名'");
  // Positions are strings that sort in display order, so plain string comparison is enough to
  // check the placement.
  EXPECT_LT(last_position, rust);
  EXPECT_LT(rust, same);
}

TEST(ImportTest, ContentLimitIsCheckedBeforeAnyTransaction) {
  TestSpace source;
  std::string item = add_item(source, ItemSpec{});
  auto package = export_package(source, item);
  TestSpace target;

  package->content = std::string(repo::CONTENT_MAX_BYTES, 'x');
  // Exactly the maximum is accepted, so the limit is inclusive. The package's fingerprint still
  // describes the old text, which shows that the import does not compare the two; that is left to
  // finalizing.
  auto fits = import(target.conn, target.clock, *package);
  ASSERT_TRUE(fits.ok()) << fits.error().message;

  // The first import has already put an item in the target, so the snapshot has to be taken here
  // and not at the start.
  auto before = snapshot(target.conn);
  package->content += "x";
  auto over = import(target.conn, target.clock, *package);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message,
            "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
  EXPECT_EQ(snapshot(target.conn), before);
}

// Every failure after BEGIN leaves the target exactly as it was, the stored
// clock and the replay flag included.
TEST(ImportTest, FailuresLeaveNothingOfTheMoveInTheTarget) {
  struct Case {
    const char* name;
    std::function<void(MovePackage&)> spoil_package;
    std::function<void(TestSpace&)> spoil_target;
    // Only the beginning of the message is compared, because in several cases text from SQLite
    // follows that names the constraint.
    std::string message_start;
  };
  // Generic, so the same do-nothing function fits both members although they take different
  // argument types.
  auto none = [](auto&) {};
  const Case cases[] = {
      {"an image of a type the target refuses",
       [](MovePackage& p) { p.images.back().mime = "image/bmp"; }, none,
       "目标空间图片落行失败(图3):CHECK constraint failed"},
      {"two images under one number", [](MovePackage& p) { p.images.back().seq = 1; }, none,
       "目标空间图片落行失败(图1):UNIQUE constraint failed"},
      {"a package whose target column does not follow from its source",
       [](MovePackage& p) { p.target_stage = "doing"; }, none,
       "条目的列身份自相矛盾:移动包的目标列是「doing」,而源身份(task/done)算出的是「todo」"},
      {"a package with an impossible column pair", [](MovePackage& p) { p.kind = "idea"; }, none,
       "条目的列身份自相矛盾:列「done」的 kind 是「idea」,这个组合在健康的库里不可能出现,拒绝移动"},
      {"a target whose inbox was renamed", none,
       [](TestSpace& t) {
         must_exec(t.conn, "UPDATE board_column SET title = '收件箱' WHERE id = 'inbox'");
       },
       "目标空间不可用:系统列「inbox」的 title 是「收件箱」,应为「未归类」(系统列不可改名)"},
      {"an idea with a due date",
       [](MovePackage& p) {
         // The three values agree with each other, so the column check passes. The item still
         // carries the due date from RichSource, which an idea may not have, and the database
         // rejects the row itself.
         p.stage = "inbox";
         p.kind = "idea";
         p.target_stage = "inbox";
       },
       none, "目标空间落行失败:stage 与列的 kind 耦合"},
      {"a comment time of the wrong form",
       [](MovePackage& p) { p.comments.back().created_at = "2026-09-01"; }, none,
       "目标空间留言落行失败:"},
      {"a replay flag left behind", none,
       [](TestSpace& t) { must_exec(t.conn, "INSERT INTO sync_replay_active (flag) VALUES (1)"); },
       "进入可信写入语境失败:UNIQUE constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the package is altered in place. The fresh target likewise
    // keeps one case's damage out of the next.
    RichSource source;
    TestSpace target;
    c.spoil_package(*source.package);
    c.spoil_target(target);
    // Taken after the target has been spoiled, so the damage belongs to the state that must be
    // preserved.
    auto before = snapshot(target.conn);

    auto imported = import(target.conn, target.clock, *source.package);
    ASSERT_FALSE(imported.ok());
    // rfind with start position 0 can match only at the beginning, which makes this a test for a
    // prefix.
    EXPECT_EQ(imported.error().message.rfind(c.message_start, 0), 0u) << imported.error().message;
    EXPECT_FALSE(target.conn.in_transaction());
    EXPECT_EQ(snapshot(target.conn), before);
  }
}

// Importing does not remember earlier imports. Repeating it with the same package gives a second
// item, so a caller that retries after a success ends up with two.
TEST(ImportTest, ASecondImportIsAnIndependentCopy) {
  RichSource source;
  TestSpace target;
  auto first = import(target.conn, target.clock, *source.package);
  auto second = import(target.conn, target.clock, *source.package);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM items"), "2");
  // Each copy brings its own two images, so four distinct ids show that none was shared or reused
  // between the copies.
  EXPECT_EQ(scalar(target.conn, "SELECT count(DISTINCT id) FROM item_image"), "4");
  EXPECT_EQ(scalar(target.conn, "SELECT count(DISTINCT id) FROM item_comment"), "4");
  // The topics were created once and matched the second time.
  EXPECT_EQ(scalar(target.conn, "SELECT count(*) FROM topics"), "2");
}

TEST(FreshIdTest, MintsUnusedIdsAndRefusesUnknownTables) {
  TestSpace space;
  // The three permitted pairs of table and entity. A new id is checked for its canonical form as
  // well as for success.
  for (auto [table, entity] : {std::pair{"items", "item"}, std::pair{"item_image", "image"},
                               std::pair{"item_comment", "comment"}}) {
    auto id = fresh_id(space.conn, table, entity);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_TRUE(clock::is_canonical_ulid(*id));
  }
  // A table outside the list, a known table with the wrong entity, and a table name with SQL
  // attached. Both parts must match a known pair before an id is made.
  for (auto [table, entity] : {std::pair{"topics", "topic"}, std::pair{"items", "image"},
                               std::pair{"items; DROP TABLE items", "item"}}) {
    SCOPED_TRACE(table);
    try {
      (void)fresh_id(space.conn, table, entity);
      // Reached only if no exception was thrown. A wrong pair is a programming mistake and is
      // raised as a Bug instead of being returned as an error.
      ADD_FAILURE() << "no bug raised";
    } catch (const Bug& bug) {
      EXPECT_EQ(std::string(bug.what()), std::string("fresh_id 不认识的表(必是 bug):") + table);
    }
  }
}

// The function takes over the caller's transaction. On success it gives it back still open, so
// further writes can join it; on failure the transaction is over and there is nothing left for the
// caller to undo.
TEST(MovedCommentRowsTest, HandsTheTransactionBackOrEndsIt) {
  TestSpace space;
  std::string item = add_task(space, "todo");
  std::string c1 = clock::new_ulid();
  std::string c2 = clock::new_ulid();
  std::vector<MovedComment> rows = {{c1, item, "甲", "2026-09-01T00:00:00.000Z"},
                                    {c2, item, "乙", "2026-09-02T00:00:00.000Z"}};
  {
    auto tx = db::Transaction::begin(space.conn);
    ASSERT_TRUE(tx.ok());
    auto back = insert_moved_comment_rows(space.conn, std::move(*tx), rows);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(space.conn.in_transaction());
    // The flag is already gone although the transaction is still open, so whatever the caller
    // writes next is treated as an ordinary write.
    EXPECT_EQ(scalar(space.conn, "SELECT count(*) FROM sync_replay_active"), "0");
    EXPECT_EQ(scalar(space.conn, "SELECT count(*) FROM item_comment WHERE born_device IS NULL"),
              "2");
    // Committing is the caller's part. Without it the two rows would be rolled back when the
    // transaction object is destroyed.
    ASSERT_TRUE(back->commit().ok());
  }
  auto before = snapshot(space.conn);
  // The second row names an item that does not exist.
  std::string c3 = clock::new_ulid();
  std::string c4 = clock::new_ulid();
  std::string no_item = clock::new_ulid();
  // The first row is valid on its own and the second is not. The first must disappear too, which
  // shows that the rows stand or fall together.
  std::vector<MovedComment> bad = {{c3, item, "丙", "2026-09-03T00:00:00.000Z"},
                                   {c4, no_item, "丁", "2026-09-03T00:00:00.000Z"}};
  auto tx = db::Transaction::begin(space.conn);
  ASSERT_TRUE(tx.ok());
  auto failed = insert_moved_comment_rows(space.conn, std::move(*tx), bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "目标空间留言落行失败:FOREIGN KEY constraint failed");
  // The caller's transaction object was moved into the call, so the call has to end the
  // transaction itself when it fails. Otherwise the connection would stay inside it.
  EXPECT_FALSE(space.conn.in_transaction());
  EXPECT_EQ(snapshot(space.conn), before);
}

}  // namespace
}  // namespace quorvel::move_item
