/*
 * Replays image_add and image_tombstone ops on test spaces and checks the outcome, the stored
 * rows, each item's counter and the effective numbers. The ops come either from real edits, read
 * back out of a device's log, or from a Peer that stamps them by hand. Ops and bytes travel apart:
 * an add settles the number, and the row appears once apply_image_bytes has the data, so a test
 * that needs a row delivers the op first and the bytes second. When two adds claim one number, the
 * earlier in HLC order keeps it and the later moves up. The last test mixes edits and deliveries
 * at random on three devices and expects them to end alike.
 */
#include "replay/image_appliers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

#include "images/images.h"
#include "notes/ideas.h"
#include "oplog/append.h"
#include "replay/image_fixture.h"
#include "replay/image_numbering.h"
#include "replay/replay_expect.h"
#include "repo/images.h"

namespace quorvel::replay {
namespace {

using testing::applied_as;
using testing::deliver_bytes;
using testing::deliver_ops;
using testing::id_of;
using testing::image_add_payload;
using testing::image_counter;
using testing::image_data;
using testing::image_rows;
using testing::image_tombstone_payload;
using testing::ImageRow;
using testing::item_create;
using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::Peer;
using testing::refused;
using testing::TestSpace;
using testing::tick_after;

// The expected refusal texts contain these ids, so fixed ids let a message be compared as a whole.
const std::string kImageAppliersItem = id_of('I');
const std::string kImageAppliersOtherItem = id_of('J');
const std::string kImageAppliersImage = id_of('X');
const std::string kImage2 = id_of('Y');

// A space holding the peer's item kImageAppliersItem (and kImageAppliersOtherItem).
struct SpaceWithItem {
  TestSpace space;
  Peer peer{'A'};

  // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
  // cannot be used in a constructor.
  SpaceWithItem() {
    EXPECT_TRUE(testing::applied(space, peer.op("item", kImageAppliersItem, "create", item_create())));
    EXPECT_TRUE(testing::applied(space, peer.op("item", kImageAppliersOtherItem, "create", item_create())));
  }
  // Each call makes a new op, so adding one image twice gives two different ops, not a repeat of
  // one. The payload declares the size and digest of image_data(1), so only those bytes will be
  // accepted for the image later.
  RemoteOp add(const std::string& image, int64_t seq, const std::string& item = kImageAppliersItem) {
    return peer.op("image", image, "image_add", image_add_payload(item, seq, image_data(1)));
  }
  // The item can be overridden so that a test can make the tombstone and the add of one image
  // disagree about their item.
  RemoteOp tombstone(const std::string& image, const std::string& item = kImageAppliersItem) {
    return peer.op("image", image, "image_tombstone", image_tombstone_payload(item));
  }
};

TEST(ImageAdd, TwoDevicesApartBothGiveNumberOne) {
  TestSpace a;
  TestSpace b;
  std::string item = must(notes::capture(a.conn, a.clock, "两张图"));
  deliver_ops(a, b);

  // Neither device has seen the other's attach, so each counts up from an item without images and
  // gives out 1.
  auto first = must(images::attach(b.conn, b.clock, item, image_data(1), "image/png"));
  tick_after(a, b);  // a's attach comes second in HLC order
  auto second = must(images::attach(a.conn, a.clock, item, image_data(2), "image/png"));
  ASSERT_EQ(first.seq, 1);
  ASSERT_EQ(second.seq, 1);

  // a holds the row of the later add, so replaying b's add moves it.
  auto b_ops = testing::logged_remote_ops(b.conn);
  // Nothing was written on b after its attach, so the last op of its log is that add; the next
  // check guards this.
  const RemoteOp& b_add = b_ops.back();
  ASSERT_EQ(b_add.entity_id, first.id);
  auto on_a = apply_remote_op(a.conn, a.clock, b_add);
  ASSERT_TRUE(on_a.ok()) << on_a.error().message;
  EXPECT_EQ(on_a->kind, OutcomeKind::Renumbered);
  // b's add is earlier in HLC order and keeps 1, so the image that moves is a's own, from 1 to 2,
  // although a stored it first.
  EXPECT_EQ(on_a->renumbered, (std::vector<RenumberedImage>{{second.id, 1, 2}}));
  EXPECT_FALSE(on_a->content_corrected);  // the content names no image

  // b has no row of a's image yet: its number changes nothing here, and the
  // bytes arriving later are stored at 2, not at the 1 of their add.
  deliver_ops(a, b);
  auto stored = apply_image_bytes(b.conn, second.id, image_data(2));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, (BytesOutcome{BytesOutcomeKind::Stored, 2}));
  deliver_bytes(b, a);

  std::vector<ImageRow> expected = {{first.id, item, 1}, {second.id, item, 2}};
  // image_rows returns rows by image id, and that order need not be the order of the attaches.
  std::sort(expected.begin(), expected.end());
  for (TestSpace* device : {&a, &b}) {
    EXPECT_EQ(image_rows(device->conn), expected);
    EXPECT_EQ(image_counter(device->conn, item), 2);
    // The rows above are what was stored; these numbers are worked out from the log. Checking both
    // shows that the rows followed the log on each device.
    auto seqs = effective_seqs(device->conn, item);
    ASSERT_TRUE(seqs.ok() && seqs->has_value());
    EXPECT_EQ((*seqs)->numbers.at(first.id).first, 1);
    EXPECT_EQ((*seqs)->numbers.at(second.id).first, 2);
  }
  // The next local image on either device takes a number above both.
  EXPECT_EQ(must(images::attach(b.conn, b.clock, item, image_data(3), "image/png")).seq, 3);
}

TEST(ImageAdd, OutcomesWithoutRenumbering) {
  struct Case {
    const char* name;
    bool item_tombstoned;
    bool image_tombstoned_first;
    OutcomeKind expected;
    // image_counter returns -1 when the item has no row in the counter table, which sets "never
    // counted" apart from a counter at some number.
    int64_t counter;  // -1: no counter row
  } cases[] = {
      {"a fresh image of a live item", false, false, OutcomeKind::Applied, 3},
      {"an image whose tombstone came first", false, true, OutcomeKind::TargetTombstoned, 3},
      {"an image of a deleted item", true, false, OutcomeKind::ParentTombstoned, -1},
  };
  for (const auto& c : cases) {
    SpaceWithItem fixture;
    if (c.item_tombstoned) {
      ASSERT_TRUE(testing::applied(fixture.space,
                                   fixture.peer.op("item", kImageAppliersItem, "tombstone", nlohmann::json::object())));
    }
    if (c.image_tombstoned_first) {
      ASSERT_TRUE(testing::applied(fixture.space, fixture.tombstone(kImageAppliersImage)));
    }
    EXPECT_TRUE(applied_as(fixture.space, fixture.add(kImageAppliersImage, 3), c.expected)) << c.name;
    EXPECT_TRUE(image_rows(fixture.space.conn).empty()) << c.name;  // bytes come apart
    // The add claims 3, so the counter goes to 3 even for an image that is already removed: its
    // number stays used up. Under a deleted item no counter row is left.
    EXPECT_EQ(image_counter(fixture.space.conn, kImageAppliersItem), c.counter) << c.name;
    // An add without a visible effect still goes into the log. In the deleted-item case the op
    // before it belongs to the item, so finding the image's id at the end shows that the add
    // itself was logged.
    EXPECT_EQ(testing::ops(fixture.space.conn).back().entity_id, kImageAppliersImage) << c.name;
  }
}

TEST(ImageAdd, RefusalsLeaveTheSpaceAsItWas) {
  struct Case {
    const char* name;
    // Brings the space to the state in which the op is refused. It runs on a new fixture for each
    // case, so no case sees the ops of another.
    std::function<void(SpaceWithItem&)> before;
    // A function, not a ready op, because the op has to come from the same fixture's peer, after
    // `before` has used it.
    std::function<RemoteOp(SpaceWithItem&)> op;
    // MissingDependency is for an op that may pass once another op arrives, such as an add whose
    // item is unknown so far. Rejected is for a contradiction that waiting does not mend.
    OpErrorClass error_class;
    std::string message;
  } cases[] = {
      {"a second add of one image",
       [](SpaceWithItem& f) { ASSERT_TRUE(testing::applied(f.space, f.add(kImageAppliersImage, 1))); },
       [](SpaceWithItem& f) { return f.add(kImageAppliersImage, 2); }, OpErrorClass::Rejected,
       fmt::format("回放异常:image {} 已有 image_add,重复的 add 拒收", kImageAppliersImage)},
      {"an add whose image's tombstone names another item",
       [](SpaceWithItem& f) {
         ASSERT_TRUE(testing::applied(f.space, f.tombstone(kImageAppliersImage, kImageAppliersOtherItem)));
       },
       [](SpaceWithItem& f) { return f.add(kImageAppliersImage, 1); }, OpErrorClass::Rejected,
       fmt::format("image_add 的宿主 {} 与已在场 tombstone 声称的 {} 不一致,拒收", kImageAppliersItem,
                   kImageAppliersOtherItem)},
      {"a collision while the high mark is at the limit",
       [](SpaceWithItem& f) { ASSERT_TRUE(testing::applied(f.space, f.add(kImageAppliersImage, 1000000))); },
       [](SpaceWithItem& f) { return f.add(kImage2, 1000000); }, OpErrorClass::Rejected,
       "「图N」有效编号超上限 1000000(撞号顺延)"},
      {"an add for an item that is not here", [](SpaceWithItem&) {},
       [](SpaceWithItem& f) { return f.add(kImageAppliersImage, 1, id_of('K')); },
       OpErrorClass::MissingDependency,
       fmt::format("回放依赖未到:image {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)",
                   kImageAppliersImage, id_of('K'))},
      {"a tombstone whose add names another item",
       [](SpaceWithItem& f) { ASSERT_TRUE(testing::applied(f.space, f.add(kImageAppliersImage, 1))); },
       [](SpaceWithItem& f) { return f.tombstone(kImageAppliersImage, kImageAppliersOtherItem); }, OpErrorClass::Rejected,
       fmt::format("image_tombstone 的 item_id 与其 add 不一致:{} vs {}", kImageAppliersOtherItem, kImageAppliersItem)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaceWithItem fixture;
    c.before(fixture);
    EXPECT_TRUE(refused(fixture.space, c.op(fixture), c.error_class, c.message));
  }
}

// An add whose renumbering collides with a row that no image_add names is
// refused and rolled back; what replay keeps of the log beside the
// connection goes back with it, so the same add replayed once the row is
// gone numbers the images as a device that never saw the refusal would.
TEST(ImageAdd, AnAddRolledBackAndReplayedNumbersAsIfFirstSeen) {
  SpaceWithItem fixture;
  ASSERT_TRUE(testing::applied(fixture.space, fixture.add(kImageAppliersImage, 1)));
  // The bytes are needed here: without a stored row the renumbering below would have nothing to
  // move and could not collide.
  ASSERT_EQ(must(apply_image_bytes(fixture.space.conn, kImageAppliersImage, image_data(1))).number, 1);
  const std::string stray = id_of('Z');
  must_exec(fixture.space.conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  // No op names this row, so the numbering worked out from the log knows nothing of it, yet it
  // occupies number 2 of the item.
  ASSERT_EQ(must(repo::insert_item_image(fixture.space.conn, stray, kImageAppliersItem, 2,
                                         image_data(9), "image/png")),
            1);
  must_exec(fixture.space.conn, "DELETE FROM sync_replay_active");

  // Earlier in HLC order: it takes number 1 and pushes the stored image to 2.
  RemoteOp earlier = fixture.peer.op_at(fixture.peer.wall_ms - 100, "image", kImage2, "image_add",
                                        image_add_payload(kImageAppliersItem, 1, image_data(2)));
  // The text after the colon is left out of the comparison, so the test pins the image and the
  // move 1→2 but not the cause reported behind them.
  EXPECT_TRUE(refused(fixture.space, earlier, OpErrorClass::Rejected,
                      fmt::format("「图N」顺延改号失败({} 1→2):", kImageAppliersImage),
                      /*prefix_only=*/true));

  // Frees number 2, so the move that failed above can now go through.
  must_exec(fixture.space.conn, fmt::format("DELETE FROM item_image WHERE id = '{}'", stray));
  // This is the very op that was refused. Had the refusal left it in the log, the outcome would be
  // AlreadyLogged instead of Renumbered.
  EXPECT_TRUE(applied_as(fixture.space, earlier, OutcomeKind::Renumbered));
  auto after = effective_seqs(fixture.space.conn, kImageAppliersItem);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->numbers.at(kImage2).first, 1);
  EXPECT_EQ((*after)->numbers.at(kImageAppliersImage).first, 2);
  EXPECT_EQ((*after)->high, 2);
  // Only one row, though two images are numbered: the bytes of kImage2 were never handed over.
  EXPECT_EQ(image_rows(fixture.space.conn),
            (std::vector<ImageRow>{{kImageAppliersImage, kImageAppliersItem, 2}}));
}

TEST(ImageAdd, TheLimitRefusalMovesNoRow) {
  // The row of the image at 1,000,000 is here; the refused add must not move it.
  SpaceWithItem fixture;
  ASSERT_TRUE(testing::applied(fixture.space, fixture.add(kImageAppliersImage, 1000000)));
  // Unlike the limit case among the refusals above, the image that would have to move is stored
  // here, so a row moved before the limit is checked would show up.
  ASSERT_EQ(must(apply_image_bytes(fixture.space.conn, kImageAppliersImage, image_data(1))).number, 1000000);
  // An add earlier in HLC order would push the stored row up past the limit.
  RemoteOp earlier = fixture.peer.op_at(fixture.peer.wall_ms - 100, "image", kImage2, "image_add",
                                        image_add_payload(kImageAppliersItem, 1000000, image_data(2)));
  EXPECT_TRUE(refused(fixture.space, earlier, OpErrorClass::Rejected,
                      "「图N」有效编号超上限 1000000(撞号顺延)"));
  EXPECT_EQ(image_rows(fixture.space.conn), (std::vector<ImageRow>{{kImageAppliersImage, kImageAppliersItem, 1000000}}));
}

// The payload steps of the applier itself, behind the shape check: called
// directly in a frame built by hand.
TEST(ImageAdd, PayloadRefusalsOfTheApplier) {
  struct Case {
    const char* key;
    // A JSON value, so that a case can give the wrong type as well as a wrong value: 7 where a
    // string is expected, 1.5 where an integer is.
    nlohmann::json value;
    std::string message;
  } cases[] = {
      {"item_id", 7, "payload 的 item_id 期待字符串,收到:7"},
      {"seq", 0, "image_add 的 seq 必须 ≥1,收到:0"},
      {"seq", 1.5, "payload 的 seq 期待整数,收到:1.5"},
      {"mime", "image/bmp", "image_add 的 mime 不在白名单:image/bmp"},
      {"bytes", 0, "image_add 的 bytes 必须 ≥1"},
      {"bytes", 33554433, "image_add 声明的 bytes 33554433 超过上限 33554432"},
      {"sha256", std::string(64, 'A'),
       "image_add 的 sha256 形态非法:" + std::string(64, 'A')},
      {"sha256", "abc", "image_add 的 sha256 形态非法:abc"},
  };
  for (const auto& c : cases) {
    SpaceWithItem fixture;
    RemoteOp op = fixture.add(kImageAppliersImage, 1);
    // The payload is valid up to here and one field is replaced, so the message can only come from
    // that field. The values sit close to the rules: 33554433 bytes is one over the limit, and 64
    // capital letters have the length of a digest but not its lower-case form.
    op.payload[c.key] = c.value;
    clock::Hlc hlc = must(clock::Hlc::parse(op.hlc));
    auto result = apply_image_add(fixture.space.conn, fixture.space.clock, op, hlc);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().error_class, OpErrorClass::Rejected) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ImageTombstone, DeletesTheRowAndNeverLowersTheCounter) {
  TestSpace a;
  TestSpace b;
  std::string item = must(notes::capture(a.conn, a.clock, "图"));
  auto one = must(images::attach(a.conn, a.clock, item, image_data(1), "image/png"));
  auto two = must(images::attach(a.conn, a.clock, item, image_data(2), "image/png"));
  deliver_ops(a, b);
  deliver_bytes(a, b);
  ASSERT_EQ(image_rows(b.conn).size(), 2u);

  must_ok(images::remove(a.conn, a.clock, two.id));  // the highest number goes
  // Read right after the removal, so the last op is its tombstone. The list is kept because the
  // same op is replayed once more below.
  auto ops = testing::logged_remote_ops(a.conn);
  EXPECT_TRUE(applied_as(b, ops.back(), OutcomeKind::Applied));
  EXPECT_EQ(image_rows(b.conn), (std::vector<ImageRow>{{one.id, item, 1}}));
  // The row left on b has number 1, but the counter stays at 2. If it followed the rows down, the
  // next attach would hand out 2 again, the number of the removed image.
  EXPECT_EQ(image_counter(b.conn, item), 2);
  EXPECT_EQ(must(images::attach(b.conn, b.clock, item, image_data(3), "image/png")).seq, 3);

  // The same tombstone again is only a duplicate; one before its add passes.
  EXPECT_TRUE(applied_as(b, ops.back(), OutcomeKind::AlreadyLogged));
  SpaceWithItem fixture;
  EXPECT_TRUE(testing::applied(fixture.space, fixture.tombstone(kImageAppliersImage)));
}

// Throws both on an error and on an item without image_adds. It returns a value, so ASSERT cannot
// be used inside it.
EffectiveSeqs must_numbering(db::Connection& conn, const std::string& item) {
  auto seqs = effective_seqs(conn, item);
  if (!seqs.ok() || !seqs->has_value()) throw std::runtime_error("no numbering of " + item);
  return **seqs;
}

// Replays every op of `from` on `to`; an op that waits for another one
// (MissingDependency) is left for a later round, any other refusal fails.
void exchange_ops(TestSpace& from, TestSpace& to) {
  for (const auto& op : testing::logged_remote_ops(from.conn)) {
    auto result = apply_remote_op(to.conn, to.clock, op);
    if (!result.ok() && result.error().error_class != OpErrorClass::MissingDependency) {
      // Records the failure and goes on with the next op; the random test looks for recorded
      // failures after each step and stops there.
      ADD_FAILURE() << op.entity << "/" << op.kind << " " << op.entity_id << " refused ("
                    << class_name(result.error().error_class) << "): " << result.error().message;
    }
  }
}

// Reads only the first column, so a caller that wants to compare more joins the values into one
// expression, as the id and content query below does.
std::vector<std::string> column_rows(db::Connection& conn, const std::string& sql) {
  auto stmt = must(conn.prepare(sql));
  std::vector<std::string> rows;
  while (must(stmt.step())) rows.push_back(stmt.column_text(0));
  return rows;
}

TEST(ImageReplayConvergence, ThreeDevicesEndWithTheSameNumbersRowsAndContent) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // A plain modulo of the generator, whose output the C++ standard fixes, instead of a library
    // distribution, whose results may differ between implementations. A seed thus gives the same
    // draws everywhere.
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::vector<std::unique_ptr<TestSpace>> devices;
    for (int d = 0; d < 3; ++d) devices.push_back(std::make_unique<TestSpace>());
    std::vector<std::string> items;
    for (int i = 0; i < 2; ++i) {
      // The text cites images 1 and 2, so moving an image can also require a change of the
      // content, which is compared at the end.
      items.push_back(must(notes::capture(devices[0]->conn, devices[0]->clock, "见图1和图2")));
    }
    // All three devices hold both items before the random steps begin, so any of them can be
    // picked to edit either item.
    exchange_ops(*devices[0], *devices[1]);
    exchange_ops(*devices[0], *devices[2]);

    int edits = 0;
    for (int step = 0; step < 40; ++step) {
      TestSpace& d = *devices[pick(3)];
      const std::string& item = items[pick(items.size())];
      // Out of ten draws, three attach, one removes, one edits the text, one may delete the item,
      // two exchange ops and two (8 and 9) deliver bytes.
      switch (pick(10)) {
        // The result is dropped because the item may already be deleted on this device. The step
        // number as fill gives each image of a run its own bytes.
        case 0: case 1: case 2:  // attaches, often the same number on two devices
          (void)images::attach(d.conn, d.clock, item, image_data(uint8_t(step)), "image/png");
          break;
        case 3: {
          auto rows = image_rows(d.conn);
          if (!rows.empty()) {
            // Removes any image stored on the device, not necessarily one of the item picked for
            // this step.
            must_ok(images::remove(d.conn, d.clock, std::get<0>(rows[pick(rows.size())])));
          }
          break;
        }
        case 4:
          (void)notes::edit(d.conn, d.clock, item, fmt::format("图1、图2、图3 第{}稿", ++edits));
          break;
        case 5:
          // One chance in four on top of one in ten: about one attempt in the 40 steps of a seed,
          // so that the items mostly live long enough to gather collisions.
          if (pick(4) == 0) (void)notes::delete_inbox(d.conn, d.clock, item);
          break;
        case 6: case 7:
          // The source can be the device itself; its ops are then all in the log already and
          // nothing changes.
          exchange_ops(*devices[pick(3)], d);
          break;
        default:  // bytes, before or after the adds that renumber them
          deliver_bytes(*devices[pick(3)], d);
          break;
      }
      if (::testing::Test::HasFailure()) return;
    }
    // The first round brings each log to the others; the second gives an op that was waiting for
    // another one a new chance.
    for (int round = 0; round < 2; ++round) {
      for (auto& from : devices) {
        for (auto& to : devices) {
          if (from != to) exchange_ops(*from, *to);
        }
      }
    }
    // Runs after the ops have settled, because deliver_bytes skips an image whose add the receiver
    // does not hold. In the second round a device can pass on bytes it got in the first.
    for (int round = 0; round < 2; ++round) {
      for (auto& from : devices) {
        for (auto& to : devices) {
          if (from != to) deliver_bytes(*from, *to);
        }
      }
    }

    TestSpace& first = *devices[0];
    // Sorted by op id, because the devices received the ops in different orders and only the set
    // has to agree.
    auto ops = column_rows(first.conn, "SELECT op_id FROM oplog ORDER BY op_id");
    auto rows = image_rows(first.conn);
    auto contents = column_rows(first.conn, "SELECT id || ':' || content FROM items ORDER BY id");
    for (size_t d = 1; d < devices.size(); ++d) {
      TestSpace& other = *devices[d];
      EXPECT_EQ(column_rows(other.conn, "SELECT op_id FROM oplog ORDER BY op_id"), ops);
      EXPECT_EQ(image_rows(other.conn), rows) << "device " << d;
      EXPECT_EQ(column_rows(other.conn, "SELECT id || ':' || content FROM items ORDER BY id"),
                contents)
          << "device " << d;
      for (const auto& item : items) {
        auto mine = effective_seqs(first.conn, item);
        auto theirs = effective_seqs(other.conn, item);
        ASSERT_TRUE(mine.ok() && theirs.ok());
        // An item may have drawn no attach at all. Then neither device has a numbering, and that
        // counts as agreement.
        EXPECT_EQ(mine->has_value(), theirs->has_value());
        if (mine->has_value() && theirs->has_value()) {
          EXPECT_EQ((*mine)->numbers, (*theirs)->numbers) << "device " << d;
          EXPECT_EQ((*mine)->high, (*theirs)->high) << "device " << d;
        }
      }
    }
    // Every stored row sits at its effective number.
    for (const auto& [id, item, seq] : rows) {
      // The rows were compared between the devices above, so checking those of the first one is
      // enough.
      auto seqs = must_numbering(first.conn, item);
      EXPECT_EQ(seqs.numbers.at(id).first, seq) << id;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quorvel::replay
