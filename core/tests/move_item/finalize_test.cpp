/*
 * Checks the last step of a move, in which the source item is deleted once its package has been
 * exported. The tests export an item, sometimes change the source in between, then hand the
 * package to finalize_source and look at the outcome, the rows left and the operation log. An
 * untouched source is deleted with a single tombstone; one that changed or lacks image bytes is
 * kept with a reason; one that has vanished is accepted only if the log holds its tombstone. Where
 * nothing is deleted, the snapshot tests require the database to stay exactly as it was.
 */
#include "move_item/finalize.h"

#include <gtest/gtest.h>

#include <functional>

#include "clock/hlc.h"
#include "comments/comments.h"
#include "images/images.h"
#include "move_item/move_fixture.h"
#include "oplog/append.h"

namespace quorvel::move_item {
namespace {

using quorvel::testing::must_exec;
using quorvel::testing::ops;
using quorvel::testing::snapshot;
using testing::add_item;
using testing::add_task;
using testing::add_topic;
using testing::announce_image_from_peer;
using testing::attach;
using testing::export_package;
using testing::ItemSpec;
using testing::link;
using testing::op_lines_after;
using testing::scalar;
using testing::TestSpace;

// Turns the result into one comparable string. Being kept is a normal outcome with a reason, not
// an error; the error prefix appears only when the step itself could not give an answer.
std::string outcome_text(const Result<FinalizeOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message;
  if (std::holds_alternative<Deleted>(*outcome)) return "deleted";
  if (std::holds_alternative<AlreadyGone>(*outcome)) return "already gone";
  return "kept: " + std::get<Kept>(*outcome).reason;
}

TEST(FinalizeTest, InboxIdeaIsDeletedWithOneTombstoneAndItsRowsCascade) {
  TestSpace space;
  std::string item = add_item(space, ItemSpec{});
  link(space, item, add_topic(space, "标签"));
  attach(space, item, "img");
  // The thumbnail hangs on the image and not on the item, so it tests the second level of the
  // cascade: deleting the item must remove the image, and that must remove the thumbnail.
  must_exec(space.conn,
            "INSERT INTO item_image_thumb (image_id, spec, data, created_at) SELECT id, "
            "'144sq-jpeg80', x'FFD8FF', '2026-09-01T00:00:00Z' FROM item_image");
  testing::comment(space, item, "留言");
  // Edited before the export, so the package already holds the new text and the deletion is not
  // stopped by a difference.
  must_exec(space.conn, "UPDATE items SET content = '改过一次' WHERE id = '" + item + "'");
  auto package = export_package(space, item);
  // The setup has written operations too. Remembering how many there were lets the check below
  // look only at what finalizing appended.
  size_t before = ops(space.conn).size();

  EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)), "deleted");
  EXPECT_FALSE(space.conn.in_transaction());
  // One tombstone for the item is the whole record. The topic link, image and comment disappear
  // without operations of their own.
  EXPECT_EQ(op_lines_after(space.conn, before),
            (std::vector<std::string>{"item " + item + " tombstone {}"}));
  // This is the only item in the space, so whole tables can be counted without filtering by id.
  for (const char* table : {"items", "item_topic", "item_image", "item_image_thumb",
                            "item_image_counter", "item_comment", "item_revisions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(space.conn, std::string("SELECT count(*) FROM ") + table), "0");
  }
  EXPECT_EQ(scalar(space.conn, "SELECT count(*) FROM topics"), "1");  // topics stay
}

// Items in filed, doing and done reach the same end as one in the inbox. Whatever steps the
// deletion takes on the way, the log must show just the tombstone and no separate change for the
// recycle bin.
TEST(FinalizeTest, ItemsOutsideTheInboxGoThroughTheRecycleBin) {
  TestSpace space;
  ItemSpec filed;
  filed.stage = "filed";
  std::vector<std::string> items = {add_item(space, filed), add_task(space, "doing"),
                                    add_task(space, "done")};
  for (const std::string& item : items) {
    SCOPED_TRACE(item);
    auto package = export_package(space, item);
    // Counted again in each round, because the three items share one space and the earlier rounds
    // have added their tombstones.
    size_t before = ops(space.conn).size();
    EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)), "deleted");
    EXPECT_EQ(op_lines_after(space.conn, before),
              (std::vector<std::string>{"item " + item + " tombstone {}"}));
  }
  EXPECT_EQ(scalar(space.conn, "SELECT count(*) FROM items"), "0");
}

TEST(FinalizeTest, ACardDraggedWithinItsColumnIsStillDeleted) {
  TestSpace space;
  std::string item = add_task(space, "todo");
  auto package = export_package(space, item);
  // Position and update time are the two values left out of the fingerprint. Dragging a card
  // inside its column therefore does not count as a change, and the source can still go.
  must_exec(space.conn,
            "UPDATE items SET position = 'Zz', updated_at = '2027-01-01T00:00:00Z' WHERE id = '" +
                item + "'");
  EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)), "deleted");
}

// Changes made between the export and the finalizing step keep the source.
TEST(FinalizeTest, AChangedItemIsKeptAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(TestSpace&, const std::string&)> change;
  };
  // The reason is the same for each of these changes. It does not say which part differed, only
  // that the source no longer matches the package.
  const std::string changed = "kept: 源条目在移动期间被改动(内容/标签/配图/状态有变),已保留";
  const Case cases[] = {
      {"moved to another column",
       [](TestSpace& s, const std::string& id) {
         must_exec(s.conn, "UPDATE items SET stage = 'doing' WHERE id = '" + id + "'");
       }},
      {"edited",
       [](TestSpace& s, const std::string& id) {
         must_exec(s.conn, "UPDATE items SET content = '改了' WHERE id = '" + id + "'");
       }},
      {"given a topic",
       [](TestSpace& s, const std::string& id) { link(s, id, add_topic(s, "新")); }},
      {"given an image", [](TestSpace& s, const std::string& id) { attach(s, id, "new"); }},
      {"given a comment",
       [](TestSpace& s, const std::string& id) { testing::comment(s, id, "新留言"); }},
      {"put in the recycle bin",
       [](TestSpace& s, const std::string& id) {
         must_exec(s.conn,
                   "UPDATE items SET archived_at = '2026-09-02T00:00:00Z' WHERE id = '" + id + "'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    std::string item = add_task(space, "todo");
    // The export has to come before the change: the package then describes the old state, and
    // finalizing finds the difference when it reads the item again.
    auto package = export_package(space, item);
    c.change(space, item);
    // Taken after the change, so the comparison covers finalizing alone: no tombstone is logged
    // and no row is touched.
    auto before = snapshot(space.conn);
    EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)), changed);
    EXPECT_FALSE(space.conn.in_transaction());
    EXPECT_EQ(snapshot(space.conn), before);
  }
}

TEST(FinalizeTest, MissingImageBytesKeepTheSourceBeforeTheFingerprintIsLookedAt) {
  TestSpace space;
  std::string item = add_task(space, "todo");
  auto package = export_package(space, item);
  // The image's op was replayed after the export; its bytes never came. The
  // fingerprint differs too (the counter), but the missing bytes are named.
  announce_image_from_peer(space, item, 1);
  announce_image_from_peer(space, item, 2);
  // Adds a second ground for keeping the item. The reason must still be the two missing images,
  // since that state can pass and the deletion can be tried again, as the message says.
  must_exec(space.conn, "UPDATE items SET content = '也改了' WHERE id = '" + item + "'");
  auto before = snapshot(space.conn);
  EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)),
            "kept: 源条目有 2 张配图字节尚未到齐(稍后重试删除)");
  EXPECT_EQ(snapshot(space.conn), before);
}

TEST(FinalizeTest, AnItemGoneMeanwhileNeedsItsTombstoneInTheLog) {
  TestSpace space;
  std::string item = add_item(space, ItemSpec{});
  auto package = export_package(space, item);
  // The row is removed directly, so the log receives no tombstone. An item missing without that
  // record cannot be told from lost data, and the outcome is an error instead of a success.
  must_exec(space.conn, "DELETE FROM items WHERE id = '" + item + "'");

  auto unexplained = snapshot(space.conn);
  EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)),
            "error: 源条目 " + item + " 已消失但日志里没有删除记录(数据异常)");
  EXPECT_EQ(snapshot(space.conn), unexplained);

  // Deleted for good on another device, its tombstone replayed here.
  ASSERT_TRUE(oplog::append_remote(
                  space.conn, clock::new_ulid(),
                  clock::Hlc{1'800'000'000'000ULL, 0, "01HZZZZZZZZZZZZZZZZZZZZZZA"}.encode(),
                  "item", item, "tombstone", nlohmann::json::object(), 1)
                  .ok());
  // Includes the tombstone just appended. Finalizing must recognise it and must not add a second
  // one for the same item.
  auto replayed = snapshot(space.conn);
  EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)), "already gone");
  EXPECT_FALSE(space.conn.in_transaction());
  EXPECT_EQ(snapshot(space.conn), replayed);
}

// Sealing after the export gives the same kept outcome as an edit, so a caller needs no separate
// handling for it.
TEST(FinalizeTest, ASealedItemIsNeverDeleted) {
  TestSpace space;
  std::string item = add_task(space, "done");
  auto package = export_package(space, item);
  must_exec(space.conn,
            "UPDATE items SET sealed_at = '2026-09-02T00:00:00Z' WHERE id = '" + item + "'");
  EXPECT_EQ(outcome_text(finalize_source(space.conn, space.clock, *package)),
            "kept: 源条目在移动期间被改动(内容/标签/配图/状态有变),已保留");
  // The outcome text alone would not show that the row survived, so the table is counted as well.
  EXPECT_EQ(scalar(space.conn, "SELECT count(*) FROM items"), "1");
}

}  // namespace
}  // namespace quorvel::move_item
