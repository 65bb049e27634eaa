/*
 * Tests the local store of image thumbnails through put and get, on a space that already holds one
 * attached image. A stored thumb is tied to its image row and to a spec, adds nothing to the op
 * log, and is replaced when stored again. Data that put refuses must leave the whole space as it
 * was.
 */
#include "thumbs/thumbs.h"

#include <gtest/gtest.h>

#include "images/images.h"
#include "images/item_rows.h"

namespace quorvel::thumbs {
namespace {

using testing::bytes_of;
using testing::insert_item_row;
using testing::must_exec;
using testing::TestSpace;

// Builds data that merely starts like a JPEG: jpeg(8) is FF D8 FF and then five fill bytes.
// Different fills let a test tell an older thumb from a newer one.
std::vector<unsigned char> jpeg(size_t size, unsigned char fill = 0x11) {
  std::vector<unsigned char> data(size, fill);
  const unsigned char start[] = {0xFF, 0xD8, 0xFF};
  for (size_t i = 0; i < 3 && i < size; ++i) data[i] = start[i];
  return data;
}

struct ImageSpace {
  TestSpace space;
  std::string image_id;

  ImageSpace() {
    std::string item = insert_item_row(space);
    auto attached = images::attach(space.conn, space.clock, item, bytes_of("full"), "image/png");
    // Throws because gtest's fatal assertions return from the function and so cannot be used in a
    // constructor.
    if (!attached) throw std::runtime_error(attached.error().message);
    image_id = attached->id;
  }
};

TEST(ThumbsTest, StoredLocallyWithoutAnOp) {
  ImageSpace s;
  // A missing thumb is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(get(s.space.conn, s.image_id)->has_value());
  auto ops_before = testing::op_lines(s.space.conn);

  auto small = jpeg(16);
  ASSERT_TRUE(put(s.space.conn, s.image_id, small).ok());
  EXPECT_EQ(get(s.space.conn, s.image_id)->value(), small);
  EXPECT_EQ(testing::op_lines(s.space.conn), ops_before);
  EXPECT_EQ(s.space.conn.query_text("SELECT spec FROM item_image_thumb")->value_or(""),
            "144sq-jpeg80");
}

TEST(ThumbsTest, StoringAgainKeepsOneRowWithTheNewerData) {
  ImageSpace s;
  ASSERT_TRUE(put(s.space.conn, s.image_id, jpeg(10, 0x01)).ok());
  // Exactly MAX_THUMB_BYTES is still accepted; the refusal test below goes one byte over.
  ASSERT_TRUE(put(s.space.conn, s.image_id, jpeg(MAX_THUMB_BYTES, 0x02)).ok());
  EXPECT_EQ(s.space.conn.query_int("SELECT COUNT(*) FROM item_image_thumb")->value_or(-1), 1);
  EXPECT_EQ(get(s.space.conn, s.image_id)->value(), jpeg(MAX_THUMB_BYTES, 0x02));
}

TEST(ThumbsTest, AnotherSpecCountsAsMissingUntilReplaced) {
  ImageSpace s;
  // Written by SQL because put takes no spec. The data begins with a JPEG start, so the spec alone
  // makes get treat the row as missing.
  must_exec(s.space.conn, "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES ('" +
                              s.image_id + "', '96sq-png', x'FFD8FF00', '2026-09-01T00:00:00Z')");
  EXPECT_FALSE(get(s.space.conn, s.image_id)->has_value());
  ASSERT_TRUE(put(s.space.conn, s.image_id, jpeg(8)).ok());
  EXPECT_EQ(get(s.space.conn, s.image_id)->value(), jpeg(8));
}

TEST(ThumbsTest, RefusalsChangeNothing) {
  ImageSpace s;
  struct Case {
    const char* name;
    std::string image_id;
    std::vector<unsigned char> data;
    std::string message;
  };
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const Case cases[] = {
      {"empty", s.image_id, {}, "缩略图为空,拒绝回存"},
      {"one byte over the limit", s.image_id, jpeg(MAX_THUMB_BYTES + 1),
       "缩略图过大(131073 字节,上限 131072),拒绝回存"},
      {"PNG", s.image_id, png, "缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存"},
      {"two bytes of a JPEG start", s.image_id, {0xFF, 0xD8},
       "缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存"},
      {"start marker without a following marker", s.image_id, {0xFF, 0xD8, 0x00, 0xFF},
       "缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存"},
      {"image of no row", clock::new_ulid(), jpeg(8),
       "缩略图回存失败:FOREIGN KEY constraint failed"},
  };
  // One snapshot serves all the cases, since each refusal must leave the space equal to it.
  auto before = testing::snapshot(s.space.conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status stored = put(s.space.conn, c.image_id, c.data);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message, c.message);
    EXPECT_EQ(testing::snapshot(s.space.conn), before);
  }
}

}  // namespace
}  // namespace quorvel::thumbs
