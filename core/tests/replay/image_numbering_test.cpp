#include "replay/image_numbering.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clock/ulid.h"
#include "db/open.h"
#include "notes/ideas.h"
#include "oplog/append.h"
#include "replay/image_fixture.h"
#include "replay/replay_expect.h"
#include "repo/images.h"

namespace quorvel::replay {
namespace {

using testing::device_id;
using testing::hlc_text;
using testing::image_add_payload;
using testing::image_data;
using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::TestSpace;

const std::string kItem = testing::id_of('I');
const std::string kOtherItem = testing::id_of('J');

std::string image_id(int n) { return fmt::format("0{:025d}", n); }

// Logs an image_add of image `n` with HLC wall time `at`, as a peer would.
void log_add(db::Connection& conn, const std::string& item, int n, int64_t seq, uint64_t at,
             char device = 'A') {
  static int64_t origin_seq = 0;
  must_ok(oplog::append_remote(conn, clock::new_ulid(), hlc_text(at, 0, device_id(device)),
                               "image", image_id(n), "image_add",
                               image_add_payload(item, seq, image_data(uint8_t(n))), ++origin_seq));
}
void log_add(TestSpace& space, const std::string& item, int n, int64_t seq, uint64_t at,
             char device = 'A') {
  log_add(space.conn, item, n, seq, at, device);
}

std::vector<int64_t> numbers_in_log_order(const EffectiveSeqs& seqs, int count) {
  std::vector<int64_t> numbers;
  for (int n = 1; n <= count; ++n) numbers.push_back(seqs.numbers.at(image_id(n)).first);
  return numbers;
}

TEST(EffectiveSeqs, SettlesCollisionsByHlcOrder) {
  struct Case {
    std::vector<int64_t> seqs;  // in HLC order
    std::vector<int64_t> numbers;
    int64_t high;
  } cases[] = {
      {{3, 1, 3, 2}, {3, 1, 4, 2}, 4},
      {{5, 5, 6}, {5, 6, 7}, 7},
      {{1}, {1}, 1},
      {{2, 2, 2}, {2, 3, 4}, 4},
      {{4, 1}, {4, 1}, 4},  // the first keeps its own, a lower one is still free
      {{1, 4, 4}, {1, 4, 5}, 5},
      {{999999, 999999}, {999999, 1000000}, 1000000},  // the limit itself is given
      {{5000000}, {5000000}, 5000000},  // the limit bounds only what collisions make
  };
  for (const auto& c : cases) {
    TestSpace space;
    // Logged newest first: the numbering follows the HLC, not the insertion.
    for (int n = static_cast<int>(c.seqs.size()); n >= 1; --n) {
      log_add(space, kItem, n, c.seqs[n - 1], 1000 + n);
    }
    log_add(space, kOtherItem, 99, c.seqs[0], 500);  // another item's image changes nothing

    auto seqs = effective_seqs(space.conn, kItem);
    ASSERT_TRUE(seqs.ok()) << seqs.error().message;
    ASSERT_TRUE(seqs->has_value());
    EXPECT_EQ(numbers_in_log_order(**seqs, static_cast<int>(c.seqs.size())), c.numbers)
        << ::testing::PrintToString(c.seqs);
    EXPECT_EQ((*seqs)->high, c.high) << ::testing::PrintToString(c.seqs);
    EXPECT_EQ((*seqs)->numbers.size(), c.seqs.size());
    EXPECT_EQ((*seqs)->numbers.at(image_id(1)).second, hlc_text(1001, 0, device_id('A')));
  }
}

TEST(EffectiveSeqs, NothingForAnItemWithoutImageAdds) {
  TestSpace space;
  log_add(space, kOtherItem, 1, 1, 1000);
  auto seqs = effective_seqs(space.conn, kItem);
  ASSERT_TRUE(seqs.ok());
  EXPECT_FALSE(seqs->has_value());
}

TEST(EffectiveSeqs, FindsTheAddsOfAnItemWhoseIdJsonEscapes) {
  // Item ids from peers need not be ULIDs: the log holds them escaped.
  for (std::string item : {std::string("a\"b"), std::string("a\\b"), std::string("a\x01" "b"),
                           std::string("条目/1"), std::string("a\u2028b")}) {
    TestSpace space;
    log_add(space, item, 1, 3, 1000);
    log_add(space, item, 2, 3, 1001);
    auto seqs = effective_seqs(space.conn, item);
    ASSERT_TRUE(seqs.ok()) << seqs.error().message;
    ASSERT_TRUE(seqs->has_value()) << item;
    EXPECT_EQ(numbers_in_log_order(**seqs, 2), (std::vector<int64_t>{3, 4})) << item;
  }
}

// The numbering reads what replay keeps of the log beside the connection:
// an add logged through another connection counts once it is committed,
// and one rolled back is gone, also when the next add takes its rowid.
TEST(EffectiveSeqs, FollowsAddsOfOtherConnectionsAndRollbacks) {
  TestSpace space;
  auto numbers = [&](int count) {
    auto seqs = effective_seqs(space.conn, kItem);
    if (!seqs.ok() || !seqs->has_value()) return std::vector<int64_t>{};
    EXPECT_EQ((*seqs)->numbers.size(), static_cast<size_t>(count));
    return numbers_in_log_order(**seqs, count);
  };
  log_add(space, kItem, 1, 1, 2000);
  EXPECT_EQ(numbers(1), (std::vector<int64_t>{1}));

  db::Connection other = must(db::open(space.path));
  log_add(other, kItem, 2, 1, 1000);  // earlier: takes 1 and pushes image 1 up
  EXPECT_EQ(numbers(2), (std::vector<int64_t>{2, 1}));

  must_exec(space.conn, "BEGIN");
  log_add(space, kItem, 3, 1, 500);
  EXPECT_EQ(numbers(3), (std::vector<int64_t>{3, 2, 1}));
  must_exec(space.conn, "ROLLBACK");
  log_add(space, kItem, 3, 1, 3000);  // later: collides, goes above the others
  EXPECT_EQ(numbers(3), (std::vector<int64_t>{2, 1, 3}));
}

TEST(EffectiveSeqs, ACollisionAtTheLimitIsRejected) {
  for (std::vector<int64_t> seqs : {std::vector<int64_t>{1000000, 1000000},
                                    std::vector<int64_t>{2000000, 7, 7}}) {
    TestSpace space;
    for (size_t n = 1; n <= seqs.size(); ++n) log_add(space, kItem, int(n), seqs[n - 1], 1000 + n);
    auto result = effective_seqs(space.conn, kItem);
    ASSERT_FALSE(result.ok()) << ::testing::PrintToString(seqs);
    EXPECT_EQ(result.error().error_class, OpErrorClass::Rejected);
    EXPECT_EQ(result.error().message, "「图N」有效编号超上限 1000000(撞号顺延)");
  }
}

// A space with the item and rows already stored at the given numbers.
struct ItemWithRows {
  TestSpace space;
  std::string item;

  explicit ItemWithRows(const std::vector<std::pair<int, int64_t>>& rows) {
    item = must(notes::capture(space.conn, space.clock, "见图1"));
    for (auto [n, seq] : rows) {
      auto data = image_data(uint8_t(n));
      must(repo::insert_item_image(space.conn, image_id(n), item, seq, data, "image/png"));
    }
  }

  OpResult<std::vector<Renumber>> reconcile() {
    must_exec(space.conn, "BEGIN");
    must_exec(space.conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
    auto result = reconcile_item_images(space.conn, item);
    if (result.ok()) {
      must_exec(space.conn, "DELETE FROM sync_replay_active");
      must_exec(space.conn, "COMMIT");
    } else {
      must_exec(space.conn, "ROLLBACK");
    }
    return result;
  }
};

TEST(ReconcileItemImages, MovesAChainWithoutBreakingTheUniquePair) {
  // Rows 1 and 2 are here; an earlier add of image 3 takes number 1, so
  // 1 -> 2 and 2 -> 3, and the row going to 3 must move first.
  ItemWithRows fixture({{1, 1}, {2, 2}});
  log_add(fixture.space, fixture.item, 3, 1, 1000, 'B');
  log_add(fixture.space, fixture.item, 1, 1, 2000);
  log_add(fixture.space, fixture.item, 2, 2, 3000);

  auto renumbers = fixture.reconcile();
  ASSERT_TRUE(renumbers.ok()) << renumbers.error().message;
  std::vector<Renumber> expected = {
      {image_id(2), hlc_text(3000, 0, device_id('A')), 2, 3},
      {image_id(1), hlc_text(2000, 0, device_id('A')), 1, 2},
  };
  EXPECT_EQ(*renumbers, expected);
  EXPECT_EQ(testing::image_rows(fixture.space.conn),
            (std::vector<testing::ImageRow>{{image_id(1), fixture.item, 2},
                                            {image_id(2), fixture.item, 3}}));
  EXPECT_EQ(testing::image_counter(fixture.space.conn, fixture.item), 3);
}

TEST(ReconcileItemImages, OnlyRaisesTheCounterAndLeavesUnnamedRows) {
  // Row 5 has no image_add in the log; its number stays as it is.
  ItemWithRows fixture({{1, 1}, {5, 9}});
  must(fixture.space.conn.execute(  // above the high mark
      "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 20)", fixture.item));
  log_add(fixture.space, fixture.item, 1, 1, 1000);
  log_add(fixture.space, fixture.item, 2, 4, 2000, 'B');

  auto renumbers = fixture.reconcile();
  ASSERT_TRUE(renumbers.ok()) << renumbers.error().message;
  EXPECT_TRUE(renumbers->empty());
  EXPECT_EQ(testing::image_counter(fixture.space.conn, fixture.item), 20);  // never lowered
  EXPECT_EQ(testing::image_rows(fixture.space.conn),
            (std::vector<testing::ImageRow>{{image_id(1), fixture.item, 1},
                                            {image_id(5), fixture.item, 9}}));
}

TEST(ReconcileItemImages, ACollisionWithAnUnnamedRowIsRejectedAndMovesNothing) {
  // Row 5 sits at 2 without an add; image 1 must move to 2.
  ItemWithRows fixture({{1, 1}, {5, 2}});
  log_add(fixture.space, fixture.item, 2, 1, 1000, 'B');
  log_add(fixture.space, fixture.item, 1, 1, 2000);

  auto renumbers = fixture.reconcile();
  ASSERT_FALSE(renumbers.ok());
  EXPECT_EQ(renumbers.error().error_class, OpErrorClass::Rejected);
  EXPECT_EQ(renumbers.error().message.rfind(
                fmt::format("「图N」顺延改号失败({} 1→2):", image_id(1)), 0),
            0u)
      << renumbers.error().message;
  EXPECT_EQ(testing::image_rows(fixture.space.conn),
            (std::vector<testing::ImageRow>{{image_id(1), fixture.item, 1},
                                            {image_id(5), fixture.item, 2}}));
}

}  // namespace
}  // namespace quorvel::replay
