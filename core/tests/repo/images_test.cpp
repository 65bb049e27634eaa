/*
 * Tests how an item's images are numbered, stored, listed and looked up, and which errors the
 * database gives for bad rows. A caller first takes a number from next_image_seq and then passes
 * it to insert_item_image; the two are separate steps. The last number given out is kept in a
 * counter table, apart from the images themselves.
 */
#include "repo/images.h"

#include <gtest/gtest.h>

#include "images/item_rows.h"

namespace quorvel::repo {
namespace {

using testing::bytes_of;
using testing::insert_item_row;
using testing::must_exec;
using testing::TestSpace;

TEST(ImageRowsTest, CounterHandsOutEachNumberOnce) {
  TestSpace space;
  std::string item = insert_item_row(space);
  std::vector<int64_t> numbers;
  for (int i = 0; i < 3; ++i) {
    auto seq = next_image_seq(space.conn, item);
    ASSERT_TRUE(seq.ok()) << seq.error().message;
    numbers.push_back(*seq);
    ASSERT_EQ(insert_item_image(space.conn, "IMG" + std::to_string(*seq), item, *seq,
                                bytes_of("x"), "image/png")
                  .value(),
              1);
  }
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3}));
  // Removes the highest number. Taking the maximum plus one would give 3 again, but the counter
  // goes on to 4, so a number is not reused after its image is gone.
  must_exec(space.conn, "DELETE FROM item_image WHERE seq = 3");
  EXPECT_EQ(next_image_seq(space.conn, item).value(), 4);
  // The -1 stands for a missing counter row, so that case fails the comparison instead of reading
  // an empty optional.
  EXPECT_EQ(space.conn.query_int("SELECT last_seq FROM item_image_counter WHERE item_id = ?1", item)
                ->value_or(-1),
            4);
}

TEST(ImageRowsTest, ListsByNumberAndReadsBytesAndOwner) {
  TestSpace space;
  std::string item = insert_item_row(space);
  std::string empty = insert_item_row(space);
  // Inserted out of order: the list follows the numbers.
  for (int64_t seq : {4, 1, 2}) {
    ASSERT_EQ(insert_item_image(space.conn, "IMG" + std::to_string(seq), item, seq,
                                bytes_of("data" + std::to_string(seq)), "image/gif")
                  .value(),
              1);
  }
  EXPECT_EQ(list_item_images(space.conn, item).value(),
            (std::vector<ImageRef>{{"IMG1", 1, "image/gif"}, {"IMG2", 2, "image/gif"},
                                   {"IMG4", 4, "image/gif"}}));
  EXPECT_TRUE(list_item_images(space.conn, empty)->empty());

  auto data = item_image_data(space.conn, "IMG4");
  // Two layers are tested: the query worked, and it found a row. An unknown id below gives an ok
  // result with an empty optional.
  ASSERT_TRUE(data.ok() && data->has_value());
  EXPECT_EQ((*data)->data, bytes_of("data4"));
  EXPECT_EQ((*data)->mime, "image/gif");
  EXPECT_EQ(item_image_owner(space.conn, "IMG2").value(), std::optional<std::string>(item));

  EXPECT_FALSE(item_image_data(space.conn, "NOPE")->has_value());
  EXPECT_FALSE(item_image_owner(space.conn, "NOPE")->has_value());
}

TEST(ImageRowsTest, InsertReturnsTheDatabaseErrorUnchanged) {
  TestSpace space;
  std::string item = insert_item_row(space);
  ASSERT_EQ(insert_item_image(space.conn, "IMG1", item, 1, bytes_of("x"), "image/png").value(), 1);
  struct Case {
    const char* name;
    std::string id;
    std::string item_id;
    int64_t seq;
    std::vector<unsigned char> data;
    std::string mime;
    int code;
  };
  // Each row breaks one constraint and keeps to the others. The first has a new id but reuses
  // number 1 of the same item; the last also uses 1, under an item that does not exist.
  const Case cases[] = {
      {"number used within the item", "IMG2", item, 1, bytes_of("y"), "image/png",
       SQLITE_CONSTRAINT_UNIQUE},
      {"empty bytes", "IMG3", item, 3, {}, "image/png", SQLITE_CONSTRAINT_CHECK},
      {"unlisted type", "IMG4", item, 4, bytes_of("y"), "image/bmp", SQLITE_CONSTRAINT_CHECK},
      {"unknown item", "IMG5", "NOITEM", 1, bytes_of("y"), "image/png",
       SQLITE_CONSTRAINT_FOREIGNKEY},
  };
  auto before = testing::snapshot(space.conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = insert_item_image(space.conn, c.id, c.item_id, c.seq, c.data, c.mime);
    ASSERT_FALSE(inserted.ok());
    // These are SQLite's extended codes, which tell unique, check and foreign key failures apart
    // where the primary code is the same for the three.
    EXPECT_EQ(inserted.error().sqlite_code, c.code) << inserted.error().message;
    // One snapshot serves the whole table, because a refused insert must leave nothing behind.
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

}  // namespace
}  // namespace quorvel::repo
