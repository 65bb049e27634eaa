/*
 * Checks how apply_image_bytes treats bytes that arrive after the image_add declaring them. Bytes
 * that do not match the declared length or digest, or that have no add in the log, are refused and
 * change nothing. Matching bytes are stored at the number the log gives the image now, or dropped
 * when the image or its item is gone. Each case starts from a new space in which the item and the
 * add are applied but no bytes are stored.
 */
#include "replay/image_bytes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "replay/image_fixture.h"
#include "replay/replay_expect.h"
#include "repo/images.h"

namespace quorvel::replay {
namespace {

using testing::id_of;
using testing::image_add_payload;
using testing::image_data;
using testing::must;
using testing::Peer;
using testing::TestSpace;

const std::string kImageBytesItem = id_of('I');
const std::string kImageBytesImage = id_of('X');
// The image whose add is applied second but stamped first, which pushes kImageBytesImage off
// number 1.
const std::string kEarlier = id_of('W');

// A space holding the peer's item and the add of kImageBytesImage (seq 1, 64 bytes).
struct SpaceWithImageAdd {
  TestSpace space;
  Peer peer{'A'};
  // The add is built from these bytes, so they match its declared length and digest; the refusal
  // cases alter a copy. Declared before the constructor runs its body, which reads them.
  std::vector<uint8_t> data = image_data(1);

  SpaceWithImageAdd() {
    EXPECT_TRUE(testing::applied(space, peer.op("item", kImageBytesItem, "create", testing::item_create())));
    EXPECT_TRUE(testing::applied(
        space, peer.op("image", kImageBytesImage, "image_add", image_add_payload(kImageBytesItem, 1, data))));
  }
  // A failed ASSERT leaves only this method, not the test that called it.
  void apply(const RemoteOp& op) {
    auto result = apply_remote_op(space.conn, space.clock, op);
    ASSERT_TRUE(result.ok()) << result.error().message;
  }
};

TEST(ApplyImageBytes, RefusedBytesAreNeverStored) {
  struct Case {
    const char* name;
    std::string image_id;
    // Makes the delivered bytes from the declared ones. Flipping one bit keeps the length at 64,
    // so that case passes the length check and fails on the digest.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> bytes;
    std::string message;
  } cases[] = {
      {"one byte short", kImageBytesImage,
       [](const std::vector<uint8_t>& d) { return std::vector<uint8_t>(d.begin(), d.end() - 1); },
       fmt::format("图字节验货失败({}):长度 63 != op 声明的 64", kImageBytesImage)},
      {"one byte more", kImageBytesImage,
       [](std::vector<uint8_t> d) { d.push_back(0); return d; },
       fmt::format("图字节验货失败({}):长度 65 != op 声明的 64", kImageBytesImage)},
      {"declared length, other bytes", kImageBytesImage,
       [](std::vector<uint8_t> d) { d[10] ^= 1; return d; },
       fmt::format("图字节验货失败({}):sha256 不符", kImageBytesImage)},
      {"no add in the log", id_of('Z'), [](std::vector<uint8_t> d) { return d; },
       fmt::format("字节到达但日志无 image_add(引擎只该对已应用的 add 拉字节):{}", id_of('Z'))},
  };
  for (const auto& c : cases) {
    SpaceWithImageAdd fixture;
    auto before = testing::snapshot(fixture.space.conn);
    auto result = apply_image_bytes(fixture.space.conn, c.image_id, c.bytes(fixture.data));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    // A refusal must also close what it opened: a transaction left open would keep later work on
    // this connection from being committed on its own.
    EXPECT_FALSE(fixture.space.conn.in_transaction()) << c.name;
    EXPECT_EQ(testing::snapshot(fixture.space.conn), before) << c.name;
  }
}

TEST(ApplyImageBytes, OutcomesOfAcceptedBytes) {
  struct Case {
    const char* name;
    std::function<void(SpaceWithImageAdd&)> before;
    // The number is 0 when the bytes are dropped, as no row is stored.
    BytesOutcome expected;
    std::vector<testing::ImageRow> rows;
  } cases[] = {
      {"stored at the number of its add", [](SpaceWithImageAdd&) {},
       {BytesOutcomeKind::Stored, 1}, {{kImageBytesImage, kImageBytesItem, 1}}},
      {"stored at the number a later-applied earlier add left it",
       [](SpaceWithImageAdd& f) {
         // Stamped 100 ms before the peer's current time, so it comes ahead of the fixture's add
         // and takes 1. The fixture's image has no row yet; its bytes must find number 2 from the
         // log, not the 1 in their own add.
         f.apply(f.peer.op_at(f.peer.wall_ms - 100, "image", kEarlier, "image_add",
                              image_add_payload(kImageBytesItem, 1, image_data(2))));
       },
       {BytesOutcomeKind::Stored, 2}, {{kImageBytesImage, kImageBytesItem, 2}}},
      {"the image was removed",
       [](SpaceWithImageAdd& f) {
         f.apply(f.peer.op("image", kImageBytesImage, "image_tombstone", {{"item_id", kImageBytesItem}}));
       },
       {BytesOutcomeKind::Dropped, 0}, {}},
      {"its item was deleted",
       [](SpaceWithImageAdd& f) {
         f.apply(f.peer.op("item", kImageBytesItem, "tombstone", nlohmann::json::object()));
       },
       {BytesOutcomeKind::Dropped, 0}, {}},
  };
  for (const auto& c : cases) {
    SpaceWithImageAdd fixture;
    c.before(fixture);
    // Taken after `before`, whose ops change the log and may move the clock, so that the
    // comparison covers the delivery of the bytes alone.
    auto ops_before = testing::op_lines(fixture.space.conn);
    auto last_hlc = must(clock::meta_get(fixture.space.conn, "last_hlc"));
    auto result = apply_image_bytes(fixture.space.conn, kImageBytesImage, fixture.data);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.name;
    EXPECT_EQ(testing::image_rows(fixture.space.conn), c.rows) << c.name;
    // No op, no clock step, no marker left behind.
    EXPECT_EQ(testing::op_lines(fixture.space.conn), ops_before) << c.name;
    // Storing bytes is not an edit: a new stamp or op here would spread to other devices as if the
    // user had changed something.
    EXPECT_EQ(must(clock::meta_get(fixture.space.conn, "last_hlc")), last_hlc) << c.name;
    EXPECT_EQ(testing::marker_rows(fixture.space.conn), 0) << c.name;
    EXPECT_FALSE(fixture.space.conn.in_transaction()) << c.name;
  }
}

TEST(ApplyImageBytes, StoredBytesAreTheGivenOnesAndASecondCopyIsNotCompared) {
  SpaceWithImageAdd fixture;
  ASSERT_EQ(must(apply_image_bytes(fixture.space.conn, kImageBytesImage, fixture.data)).kind,
            BytesOutcomeKind::Stored);
  auto stored = must(repo::item_image_data(fixture.space.conn, kImageBytesImage));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, fixture.data);
  EXPECT_EQ(stored->mime, "image/png");

  // A repeated delivery succeeds and says so through its kind. Callers such as deliver_bytes rely
  // on this, since they offer every stored image again on each run.
  auto again = apply_image_bytes(fixture.space.conn, kImageBytesImage, fixture.data);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->kind, BytesOutcomeKind::AlreadyPresent);
}

}  // namespace
}  // namespace quorvel::replay
