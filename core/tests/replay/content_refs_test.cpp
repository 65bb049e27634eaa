#include "replay/content_refs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "notes/ideas.h"
#include "replay/image_fixture.h"
#include "replay/replay_expect.h"
#include "repo/content_limit.h"

namespace quorvel::replay {
namespace {

using testing::id_of;
using testing::image_add_payload;
using testing::image_data;
using testing::must;
using testing::must_ok;
using testing::Peer;
using testing::TestSpace;

const std::string kP = id_of('P');
const std::string kQ = id_of('Q');
const std::string kR = id_of('R');

// This device's item, with images that a peer adds and whose bytes arrive,
// so that a later-arriving earlier add renumbers rows that are here.
struct ItemWithPeerImages {
  TestSpace space;
  Peer peer{'B'};
  std::string item;

  ItemWithPeerImages() {
    peer.wall_ms = 1'000'000;  // the peer's clock is far behind this device's
    item = must(notes::capture(space.conn, space.clock, "初稿"));
  }
  uint64_t after_local() const { return space.clock.wall_ms + 1000; }

  // Adds `image` as `seq` at the peer's wall time `at_ms` and stores its bytes.
  OpResult<Outcome> add(const std::string& image, int64_t seq, uint64_t at_ms, uint8_t fill) {
    auto data = image_data(fill);
    RemoteOp op =
        peer.op_at(at_ms, "image", image, "image_add", image_add_payload(item, seq, data));
    auto result = apply_remote_op(space.conn, space.clock, op);
    if (result.ok()) {
      auto stored = apply_image_bytes(space.conn, image, data);
      EXPECT_TRUE(stored.ok()) << stored.error().message;
    }
    return result;
  }
  std::string content() {
    return testing::cell(space.conn, "SELECT content FROM items WHERE id = ?1", item);
  }
  size_t op_count() { return testing::ops(space.conn).size(); }
};

TEST(ContentCorrection, TheWriterCorrectsItsContentWithAContentOp) {
  ItemWithPeerImages f;
  ASSERT_TRUE(f.add(kP, 1, 2'000'000, 1).ok());
  ASSERT_TRUE(f.add(kQ, 2, 3'000'000, 2).ok());
  must_ok(notes::edit(f.space.conn, f.space.clock, f.item, "见图1和图2"));

  RemoteOp earliest =
      f.peer.op_at(1'500'000, "image", kR, "image_add", image_add_payload(f.item, 1, image_data(3)));
  auto result = apply_remote_op(f.space.conn, f.space.clock, earliest);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->kind, OutcomeKind::Renumbered);
  EXPECT_EQ(result->renumbered, (std::vector<RenumberedImage>{{kQ, 2, 3}, {kP, 1, 2}}));
  EXPECT_TRUE(result->content_corrected);
  EXPECT_EQ(f.content(), "见图2和图3");

  auto ops = testing::ops(f.space.conn);
  const testing::OpRow& correction = ops.back();
  EXPECT_EQ(correction.entity, "item");
  EXPECT_EQ(correction.entity_id, f.item);
  EXPECT_EQ(correction.kind, "set_field");
  EXPECT_EQ(correction.payload(), (nlohmann::json{{"field", "content"}, {"value", "见图2和图3"}}));
  EXPECT_GT(correction.hlc, earliest.hlc);
  EXPECT_EQ(correction.hlc.substr(23), f.space.clock.device_id);
  // The earlier text is in the item's history, as for any content edit.
  EXPECT_EQ(testing::cell(f.space.conn,
                          "SELECT COUNT(*) FROM item_revisions WHERE item_id = ?1 AND "
                          "content = '见图1和图2'",
                          f.item),
            "1");
}

TEST(ContentCorrection, LeavesTheContentAloneWhenItIsNotThisDevicesToCorrect) {
  struct Case {
    const char* name;
    // Sets the content and the images P (seq 1) and Q (seq 2) up; R (seq 1)
    // is then added before both in HLC order.
    std::function<void(ItemWithPeerImages&)> setup;
    std::string content_after;
  } cases[] = {
      {"the content was last written by the peer",
       [](ItemWithPeerImages& f) {
         ASSERT_TRUE(f.add(kP, 1, 2'000'000, 1).ok());
         ASSERT_TRUE(f.add(kQ, 2, 3'000'000, 2).ok());
         RemoteOp edit = f.peer.op_at(f.after_local(), "item", f.item, "set_field",
                                      testing::set_field("content", "见图1和图2"));
         ASSERT_TRUE(apply_remote_op(f.space.conn, f.space.clock, edit).ok());
       },
       "见图1和图2"},
      {"both images were added after the content was written",
       [](ItemWithPeerImages& f) {
         must_ok(notes::edit(f.space.conn, f.space.clock, f.item, "见图1和图2"));
         ASSERT_TRUE(f.add(kP, 1, f.after_local() + 2, 1).ok());
         ASSERT_TRUE(f.add(kQ, 2, f.after_local() + 3, 2).ok());
       },
       "见图1和图2"},
      {"the content names neither image",
       [](ItemWithPeerImages& f) {
         ASSERT_TRUE(f.add(kP, 1, 2'000'000, 1).ok());
         ASSERT_TRUE(f.add(kQ, 2, 3'000'000, 2).ok());
         must_ok(notes::edit(f.space.conn, f.space.clock, f.item, "见图3,图 1"));
       },
       "见图3,图 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemWithPeerImages f;
    c.setup(f);
    size_t ops_before = f.op_count();
    auto result = f.add(kR, 1, 1'500'000, 3);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->kind, OutcomeKind::Renumbered);
    EXPECT_FALSE(result->content_corrected);
    EXPECT_EQ(f.content(), c.content_after);
    EXPECT_EQ(f.op_count(), ops_before + 1);  // the image_add alone
  }
}

TEST(ContentCorrection, OnlyImagesAddedBeforeTheContentWriteAreRenamed) {
  ItemWithPeerImages f;
  ASSERT_TRUE(f.add(kP, 1, 2'000'000, 1).ok());
  must_ok(notes::edit(f.space.conn, f.space.clock, f.item, "见图1和图2"));
  ASSERT_TRUE(f.add(kQ, 2, f.after_local(), 2).ok());

  auto result = f.add(kR, 1, 1'500'000, 3);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result->content_corrected);
  // 图2 named no image yet when it was written, so only 图1 follows P.
  EXPECT_EQ(f.content(), "见图2和图2");
}

TEST(ContentCorrection, ARewriteThatWouldPassTheLimitLeavesContentAndLogAlone) {
  ItemWithPeerImages f;
  ASSERT_TRUE(f.add(kP, 9, 2'000'000, 1).ok());
  std::string full = "图9" + std::string(repo::CONTENT_MAX_BYTES - 4, 'a');
  ASSERT_EQ(full.size(), repo::CONTENT_MAX_BYTES);
  must_ok(notes::edit(f.space.conn, f.space.clock, f.item, full));
  size_t ops_before = f.op_count();

  auto result = f.add(kR, 9, 1'500'000, 3);  // P moves 9 -> 10: one byte more
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->renumbered, (std::vector<RenumberedImage>{{kP, 9, 10}}));
  EXPECT_FALSE(result->content_corrected);
  EXPECT_EQ(f.content(), full);
  EXPECT_EQ(f.op_count(), ops_before + 1);

  // One byte less room would have fitted: the same setup with 图9 and a
  // byte fewer is corrected.
  ItemWithPeerImages g;
  ASSERT_TRUE(g.add(kP, 9, 2'000'000, 1).ok());
  must_ok(notes::edit(g.space.conn, g.space.clock, g.item, full.substr(0, full.size() - 1)));
  auto fits = g.add(kR, 9, 1'500'000, 3);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_TRUE(fits->content_corrected);
  EXPECT_EQ(g.content().size(), repo::CONTENT_MAX_BYTES);
}

}  // namespace
}  // namespace quorvel::replay
