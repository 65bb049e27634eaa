/*
 * Fills a fresh test space with ops as a peer would send them, then checks which announced images
 * still lack their bytes and which images were added to an item. PeerLog appends each op with a
 * rising sequence number and clock stamp, so a tombstone is later than the add it answers. Rows in
 * item_image stand for bytes that have arrived. The queries run on the same connection as the
 * appends.
 */
#include "sync/engine/missing_blobs.h"

#include <gtest/gtest.h>

#include "clock/hlc.h"
#include "images/item_rows.h"
#include "oplog/append.h"

namespace quorvel::sync::engine {
namespace {

using testing::bytes_of;
using testing::insert_item_row;
using testing::must_exec;
using testing::TestSpace;

const std::string kPeer = "01HZZZZZZZZZZZZZZZZZZZZZZA";

// Ops as another device sent them.
struct PeerLog {
  TestSpace& space;
  // Number of the last op sent; op() raises it first, so the first op carries 1.
  int64_t seq = 0;

  void op(const std::string& entity, const std::string& entity_id, const std::string& kind,
          const nlohmann::json& payload) {
    ++seq;
    std::string hlc = clock::Hlc{1'800'000'000'000ULL + static_cast<uint64_t>(seq), 0, kPeer}.encode();
    Status appended =
        oplog::append_remote(space.conn, clock::new_ulid(), hlc, entity, entity_id, kind, payload, seq);
    // A refused append ends the test at once, since later counts would rest on an incomplete log.
    if (!appended) throw std::runtime_error(appended.error().message);
  }
  void image_add(const std::string& image_id, const std::string& item_id) {
    // The payload is built before op() raises seq, so seq + 1 is the number this op will get: 2
    // for the second image.
    op("image", image_id, "image_add",
       {{"bytes", 1}, {"item_id", item_id}, {"mime", "image/png"}, {"seq", seq + 1},
        {"sha256", std::string(64, '0')}});
  }
};

TEST(MissingBlobsTest, CountsAnnouncedImagesWhoseBytesHaveNotArrived) {
  TestSpace space;
  std::string item = insert_item_row(space);
  std::string other = insert_item_row(space);
  std::string gone_item = clock::new_ulid();
  PeerLog peer{space};

  peer.image_add("WAITING", item);
  peer.image_add("ARRIVED", item);
  // This row makes ARRIVED count as present; its seq of 2 matches the payload of the second
  // image_add.
  must_exec(space.conn, "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
                        "VALUES ('ARRIVED', '" + item + "', 2, x'01', 'image/png', '2026-09-01T00:00:00Z')");
  peer.image_add("REMOVED", item);
  peer.op("image", "REMOVED", "image_tombstone", {{"item_id", item}});
  peer.image_add("ITEM_GONE", gone_item);
  peer.op("item", gone_item, "tombstone", nlohmann::json::object());
  peer.image_add("ELSEWHERE", other);

  EXPECT_EQ(missing_blobs_where(space.conn, std::nullopt).value(),
            (std::set<std::string>{"ELSEWHERE", "WAITING"}));
  EXPECT_EQ(missing_blobs_where(space.conn, item).value(), (std::set<std::string>{"WAITING"}));
  EXPECT_EQ(missing_blob_count_for_item(space.conn, item).value(), 1);
  EXPECT_EQ(missing_blob_count_for_item(space.conn, other).value(), 1);
  // ITEM_GONE has no tombstone of its own; the one for its item is enough to drop it.
  EXPECT_EQ(missing_blob_count_for_item(space.conn, gone_item).value(), 0);
  EXPECT_EQ(missing_blob_count_for_item(space.conn, clock::new_ulid()).value(), 0);
}

// json_extract cuts a text at an escaped U+0000; the item id of an image
// must match whole.
TEST(MissingBlobsTest, AnItemIdHoldingANulIsNoOtherItemsId) {
  TestSpace space;
  std::string item = insert_item_row(space);
  PeerLog peer{space};
  // The NUL is added as a counted string because a plain literal would end at it. If the id were
  // cut there, the tombstone below would hide STRAY.
  peer.image_add("STRAY", item + std::string(1, '\0') + "Z");
  peer.op("item", item, "tombstone", nlohmann::json::object());

  EXPECT_EQ(missing_blobs_where(space.conn, std::nullopt).value(), (std::set<std::string>{"STRAY"}));
  EXPECT_EQ(missing_blob_count_for_item(space.conn, item).value(), 0);
}

TEST(MissingBlobsTest, TheImagesOfAnItemAreEveryImageEverAddedToIt) {
  TestSpace space;
  std::string item = insert_item_row(space);
  std::string other = insert_item_row(space);
  PeerLog peer{space};
  peer.image_add("FIRST", item);
  peer.image_add("GONE", item);
  peer.op("image", "GONE", "image_tombstone", {{"item_id", item}});
  peer.image_add("ELSEWHERE", other);
  peer.image_add("STRAY", item + std::string(1, '\0') + "Z");

  // The tombstoned GONE stays in the list, and comparing vectors checks the order too.
  EXPECT_EQ(images_of_item(space.conn, item).value(), (std::vector<std::string>{"FIRST", "GONE"}));
  EXPECT_EQ(images_of_item(space.conn, other).value(), std::vector<std::string>{"ELSEWHERE"});
  EXPECT_TRUE(images_of_item(space.conn, clock::new_ulid()).value().empty());
}

TEST(MissingBlobsTest, ReadsInsideTheCallersTransaction) {
  TestSpace space;
  std::string item = insert_item_row(space);
  PeerLog peer{space};
  must_exec(space.conn, "BEGIN");
  peer.image_add("WAITING", item);
  // Sees the caller's uncommitted op and leaves the transaction open.
  EXPECT_EQ(missing_blob_count_for_item(space.conn, item).value(), 1);
  EXPECT_TRUE(space.conn.in_transaction());
  // Undoing the op must bring the count back to 0.
  must_exec(space.conn, "ROLLBACK");
  EXPECT_EQ(missing_blob_count_for_item(space.conn, item).value(), 0);
}

}  // namespace
}  // namespace quorvel::sync::engine
