/*
 * Exercises attach and remove on images that belong to an item, following each call through the
 * stored row, the item's running number and the op log. Tests insert an item row first, because
 * attach refuses an unknown item. Refusals are checked by their exact message and by an unchanged
 * snapshot, and several tests also confirm that no transaction is left open on the connection.
 */
#include "images/images.h"

#include <gtest/gtest.h>

#include "images/item_rows.h"
#include "repo/images.h"

namespace quorvel::images {
namespace {

using testing::bytes_of;
using testing::insert_item_row;
using testing::must_exec;
using testing::TestSpace;

constexpr size_t MIB = 1024 * 1024;

TEST(ImagesAttachTest, StoresTheBytesAndLogsTheirDigest) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // The text "abc" has a widely published SHA-256 digest, so the expected log line rests on a
  // known value instead of one computed by the code under test. The log holds the size and digest,
  // not the bytes.
  auto data = bytes_of("abc");

  auto attached = attach(space.conn, space.clock, item, data, "image/png");
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  EXPECT_EQ(attached->seq, 1);
  EXPECT_FALSE(space.conn.in_transaction());

  auto stored = repo::item_image_data(space.conn, attached->id);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->data, data);
  EXPECT_EQ((*stored)->mime, "image/png");

  EXPECT_EQ(testing::op_lines(space.conn),
            (std::vector<std::string>{
                "image " + attached->id +
                " image_add {\"bytes\":3,\"item_id\":\"" + item +
                "\",\"mime\":\"image/png\",\"seq\":1,\"sha256\":"
                "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}"}));
}

TEST(ImagesAttachTest, EveryAcceptedTypeIsStored) {
  TestSpace space;
  std::string item = insert_item_row(space);
  int64_t expected_seq = 0;
  // Walking IMAGE_TYPES covers a type added later without touching the test. The two bytes are no
  // real image, so acceptance rests on the declared type and not on the content.
  for (std::string_view mime : IMAGE_TYPES) {
    SCOPED_TRACE(std::string(mime));
    auto attached = attach(space.conn, space.clock, item, bytes_of("\x01\x02"), mime);
    ASSERT_TRUE(attached.ok()) << attached.error().message;
    // All types go to the same item, so the numbers run 1, 2, 3 and on without a gap.
    EXPECT_EQ(attached->seq, ++expected_seq);
  }
}

TEST(ImagesAttachTest, RefusalsChangeNothing) {
  TestSpace space;
  std::string item = insert_item_row(space);
  struct Case {
    const char* name;
    size_t size;
    std::string mime;
    std::string item_id;
    std::string message;
  };
  // Where a case breaks two rules, the message shows which check comes first: emptiness before
  // type, and size before type. Sizes are shown in whole mebibytes rounded down, so 33,554,433
  // bytes reads as 32 MB against a limit of 32 MB. Types must match exactly, including case and
  // trailing blanks.
  const Case cases[] = {
      {"empty", 0, "image/png", item, "图片为空,无法保存"},
      {"empty before a bad type", 0, "image/bmp", item, "图片为空,无法保存"},
      {"one byte over 32 MiB", 32 * MIB + 1, "image/png", item, "图片过大(32 MB,上限 32 MB)"},
      {"size shown rounded down", 40 * MIB + 5, "image/bmp", item, "图片过大(40 MB,上限 32 MB)"},
      {"short JPEG type", 4, "image/jpg", item, "不支持的图片类型 image/jpg(仅支持 png / jpeg / webp / gif)"},
      {"SVG type", 4, "image/svg+xml", item,
       "不支持的图片类型 image/svg+xml(仅支持 png / jpeg / webp / gif)"},
      {"upper-case PNG type", 4, "IMAGE/PNG", item,
       "不支持的图片类型 IMAGE/PNG(仅支持 png / jpeg / webp / gif)"},
      {"type with a blank", 4, "image/png ", item,
       "不支持的图片类型 image/png (仅支持 png / jpeg / webp / gif)"},
      {"no type", 4, "", item, "不支持的图片类型 (仅支持 png / jpeg / webp / gif)"},
      {"unknown item", 4, "image/png", clock::new_ulid(), "条目不存在(可能已被删除)"},
  };
  // One snapshot serves all cases, because none of them may change anything.
  auto before = testing::snapshot(space.conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> data(c.size, 0x89);
    auto attached = attach(space.conn, space.clock, c.item_id, data, c.mime);
    ASSERT_FALSE(attached.ok());
    EXPECT_EQ(attached.error().message, c.message);
    // A transaction left open here would carry over into the next case, which uses the same
    // connection.
    EXPECT_FALSE(space.conn.in_transaction());
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

TEST(ImagesAttachTest, ExactlyThirtyTwoMebibytesIsAccepted) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // The limit is inclusive: this size passes, and one byte more is refused in the test above.
  std::vector<unsigned char> data(MAX_IMAGE_BYTES, 0xAB);
  auto attached = attach(space.conn, space.clock, item, data, "image/webp");
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  auto stored = repo::item_image_data(space.conn, attached->id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->data.size(), MAX_IMAGE_BYTES);
  // The literal is 32 * 1024 * 1024 written out, so a changed MAX_IMAGE_BYTES fails here even
  // though the data is sized from it.
  EXPECT_EQ(testing::ops(space.conn).at(0).payload()["bytes"], 33'554'432);
}

TEST(ImagesAttachTest, NumbersAreNeverReusedAfterARemoval) {
  TestSpace space;
  std::string item = insert_item_row(space);
  std::string other = insert_item_row(space);

  auto first = attach(space.conn, space.clock, item, bytes_of("1"), "image/gif");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->seq, 1);
  // The item now has no images, so a number derived from the remaining rows would start at 1
  // again. Getting 2 next shows that removed images still count.
  ASSERT_TRUE(remove(space.conn, space.clock, first->id).ok());
  auto second = attach(space.conn, space.clock, item, bytes_of("2"), "image/gif");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seq, 2);
  // Each item counts on its own.
  auto elsewhere = attach(space.conn, space.clock, other, bytes_of("3"), "image/gif");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->seq, 1);
}

TEST(ImagesAttachTest, TheMillionthNumberIsTheLast) {
  TestSpace space;
  std::string item = insert_item_row(space);
  // Seeding the counter avoids attaching 999,999 images. The next attach takes 1,000,000, the
  // highest number allowed, and the one after it would need 1,000,001.
  must_exec(space.conn, "INSERT INTO item_image_counter (item_id, last_seq) VALUES ('" + item +
                            "', 999999)");
  auto last = attach(space.conn, space.clock, item, bytes_of("x"), "image/png");
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(last->seq, 1'000'000);

  // Taken after the last accepted image, so the baseline already holds the counter at 1,000,000.
  auto before = testing::snapshot(space.conn);
  auto refused = attach(space.conn, space.clock, item, bytes_of("y"), "image/png");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "该条目配图数已达上限(1000000),无法再添加");
  // The counter step is rolled back with the rest.
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(ImagesRemoveTest, RemovesRowAndThumbnailAndLogsTheItem) {
  TestSpace space;
  std::string item = insert_item_row(space);
  auto attached = attach(space.conn, space.clock, item, bytes_of("img"), "image/jpeg");
  ASSERT_TRUE(attached.ok());
  // Without this row the zero count below would prove nothing about remove, as the table could
  // have been empty all along.
  must_exec(space.conn, "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES ('" +
                            attached->id + "', '144sq-jpeg80', x'FFD8FF', '2026-09-01T00:00:00Z')");

  ASSERT_TRUE(remove(space.conn, space.clock, attached->id).ok());
  EXPECT_FALSE(space.conn.in_transaction());
  EXPECT_FALSE(repo::item_image_data(space.conn, attached->id)->has_value());
  // The fallback of -1 keeps a query that yields no value from passing as a count of 0.
  EXPECT_EQ(space.conn.query_int("SELECT COUNT(*) FROM item_image_thumb")->value_or(-1), 0);
  // The counter outlives the image, which is what keeps its number from being given out again.
  EXPECT_EQ(space.conn.query_int("SELECT last_seq FROM item_image_counter")->value_or(-1), 1);
  auto lines = testing::op_lines(space.conn);
  // Stops the test before lines[1] is read if the removal logged nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "image " + attached->id + " image_tombstone {\"item_id\":\"" + item + "\"}");
}

TEST(ImagesRemoveTest, MissingImageIsRefusedAndChangesNothing) {
  TestSpace space;
  std::string item = insert_item_row(space);
  auto attached = attach(space.conn, space.clock, item, bytes_of("img"), "image/jpeg");
  ASSERT_TRUE(attached.ok());
  ASSERT_TRUE(remove(space.conn, space.clock, attached->id).ok());

  // Taken after the first removal, so its tombstone is part of the baseline and a second one would
  // show up as a change.
  auto before = testing::snapshot(space.conn);
  // An id removed earlier and one that never existed get the same refusal.
  for (const std::string& id : {attached->id, clock::new_ulid()}) {
    Status again = remove(space.conn, space.clock, id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "删除失败:图片不存在或已删除(影响 0 行)");
    EXPECT_FALSE(space.conn.in_transaction());
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

}  // namespace
}  // namespace quorvel::images
