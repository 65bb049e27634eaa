/*
 * Replays remote ops on board columns and reads the result from the board_column table. Title
 * edits go by the greatest HLC, whereas of several tombstones the smallest counts. A tombstone
 * only marks the row, so the column can still be edited afterwards and its items stay where they
 * are. Edits and tombstones wait for the column's create, except on seeded columns, which have
 * none.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "replay/appliers.h"
#include "replay/replay_expect.h"

namespace quorvel::replay {
namespace {

using nlohmann::json;
using testing::applied;
using testing::applied_as;
using testing::cell;
using testing::column_create;
using testing::id_of;
using testing::item_create;
using testing::must;
using testing::Peer;
using testing::refused;
using testing::set_field;
using testing::TestSpace;

const std::string kBoardColumn = id_of('K');

// quote() returns an SQL literal, so text comes back in single quotes and NULL as the bare word. A
// column name cannot be a bound parameter and is joined into the SQL; the id is bound.
std::string column_cell(TestSpace& space, const std::string& id, const std::string& column) {
  return cell(space.conn, "SELECT quote(" + column + ") FROM board_column WHERE id = ?1", id);
}

// No row may remain in this table once an op is done, so the test with two tombstones reads it
// after each of them and expects 0.
int64_t authorisation_rows(TestSpace& space) {
  return must(space.conn.query_int("SELECT COUNT(*) FROM sync_board_column_tombstone_apply"))
      .value_or(-1);
}

TEST(BoardColumnCreate, WritesAUserTaskColumn) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("board_column", kBoardColumn, "create", column_create("评审", "a6"))));
  // The quote() around tombstoned_at is needed: joining a NULL with || makes the whole result
  // NULL, and the other columns could not be checked.
  EXPECT_EQ(cell(space.conn,
                 "SELECT title || '|' || kind || '|' || system || '|' || position || '|' || "
                 "created_at || '|' || quote(tombstoned_at) FROM board_column WHERE id = ?1",
                 kBoardColumn),
            fmt::format("评审|task|0|a6|{}|NULL", testing::kCreatedAt));
  // A new op with its own id and HLC, so it is not taken for a repeat and gets as far as the
  // existing row.
  EXPECT_TRUE(refused(space, peer.op("board_column", kBoardColumn, "create", column_create()),
                      OpErrorClass::Rejected,
                      fmt::format("回放异常:board_column {} 的 create 撞上已存在的行", kBoardColumn)));
}

TEST(BoardColumnSetField, TitleAndPositionFollowLastWriterWins) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op_at(1'000, "board_column", kBoardColumn, "create", column_create())));
  ASSERT_TRUE(applied(space, peer.op_at(3'000, "board_column", kBoardColumn, "set_field",
                                        set_field("title", "新名"))));
  // At 2000 this is newer than the create at 1000 but older than the title written at 3000, so the
  // title stays.
  ASSERT_TRUE(applied_as(space, peer.op_at(2'000, "board_column", kBoardColumn, "set_field",
                                           set_field("title", "旧名")),
                         OutcomeKind::Superseded));
  ASSERT_TRUE(applied(space, peer.op_at(4'000, "board_column", kBoardColumn, "set_field",
                                        set_field("position", "a9"))));
  EXPECT_EQ(column_cell(space, kBoardColumn, "title"), "'新名'");
  EXPECT_EQ(column_cell(space, kBoardColumn, "position"), "'a9'");
}

TEST(BoardColumnSetField, SeedTaskColumnsTakeSetFieldWithoutACreate) {
  TestSpace space;
  Peer peer('A');
  // This column is part of a new space, so no create op will ever arrive for it; waiting for one
  // would block the edit for good.
  ASSERT_TRUE(applied(space, peer.op("board_column", "doing", "set_field", set_field("title", "做着"))));
  EXPECT_EQ(column_cell(space, "doing", "title"), "'做着'");
}

TEST(BoardColumnSetField, ATombstonedColumnStillFollowsItsFields) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("board_column", kBoardColumn, "create", column_create())));
  ASSERT_TRUE(applied(space, peer.op("board_column", kBoardColumn, "tombstone", json::object())));
  // The edit is applied and not reported as TargetTombstoned, which is what an edit to a deleted
  // item gets.
  ASSERT_TRUE(applied(space, peer.op("board_column", kBoardColumn, "set_field", set_field("title", "旧列"))));
  EXPECT_EQ(column_cell(space, kBoardColumn, "title"), "'旧列'");
}

TEST(BoardColumnAppliers, WaitForTheCreate) {
  TestSpace space;
  Peer peer('A');
  EXPECT_TRUE(refused(space, peer.op("board_column", kBoardColumn, "set_field", set_field("title", "x")),
                      OpErrorClass::MissingDependency,
                      fmt::format("回放依赖未到:board_column {} 的 set_field 先于 create(引擎挂起重试,§5.3)",
                                  kBoardColumn)));
  // An item's tombstone is applied even before its create. A column's is kept in the tombstoned_at
  // field of its row, so without the row it has to wait.
  EXPECT_TRUE(refused(space, peer.op("board_column", kBoardColumn, "tombstone", json::object()),
                      OpErrorClass::MissingDependency,
                      fmt::format("回放依赖未到:board_column {} 的 tombstone 先于 create(引擎挂起重试,§5.3)",
                                  kBoardColumn)));
}

// The smallest HLC counts, so two devices that see two tombstones in
// opposite orders end with the same marker.
TEST(BoardColumnTombstone, TheSmallestHlcCountsInEitherOrder) {
  for (bool smaller_first : {false, true}) {
    SCOPED_TRACE(smaller_first ? "smaller first" : "greater first");
    TestSpace space;
    Peer a('A');
    Peer b('B');
    ASSERT_TRUE(applied(space, a.op_at(1'000, "board_column", kBoardColumn, "create", column_create())));
    // Two devices delete the same column, one at 2000 and one at 3000. The mark must end at 2000
    // whichever arrives first.
    RemoteOp smaller = b.op_at(2'000, "board_column", kBoardColumn, "tombstone", json::object());
    RemoteOp greater = a.op_at(3'000, "board_column", kBoardColumn, "tombstone", json::object());
    if (smaller_first) {
      ASSERT_TRUE(applied(space, smaller));
      EXPECT_EQ(authorisation_rows(space), 0);
      // The mark already holds 2000, so 3000 changes nothing and the op is superseded.
      ASSERT_TRUE(applied_as(space, greater, OutcomeKind::Superseded));
    } else {
      ASSERT_TRUE(applied(space, greater));
      EXPECT_EQ(authorisation_rows(space), 0);
      // Here the mark goes down from 3000 to 2000, so the later arrival counts as applied although
      // the column was tombstoned before.
      ASSERT_TRUE(applied(space, smaller));
    }
    EXPECT_EQ(authorisation_rows(space), 0);
    // The whole HLC is stored, device id included, not just its time.
    EXPECT_EQ(column_cell(space, kBoardColumn, "tombstoned_at"), fmt::format("'{}'", smaller.hlc));
  }
}

TEST(BoardColumnTombstone, ASeedTaskColumnWithLiveItemsIsMarkedAndKeepsThem) {
  TestSpace space;
  Peer peer('A');
  const std::string item = id_of('E');
  // Puts a live item into the column before it is deleted.
  ASSERT_TRUE(applied(space, peer.op("item", item, "create", item_create("todo"))));
  RemoteOp tombstone = peer.op("board_column", "todo", "tombstone", json::object());
  ASSERT_TRUE(applied(space, tombstone));
  EXPECT_EQ(column_cell(space, "todo", "tombstoned_at"), fmt::format("'{}'", tombstone.hlc));
  // The item's stage still names the tombstoned column; replay does not move items elsewhere on
  // its own.
  EXPECT_EQ(cell(space.conn, "SELECT stage FROM items WHERE id = ?1", item), "todo");
}

// The shape check never lets an op on inbox or filed through; a system row
// met anyway means a damaged database.
TEST(BoardColumnTombstone, ASystemColumnIsRejected) {
  TestSpace space;
  Peer peer('A');
  // Calls the applier directly, since going through apply_remote_op would stop at the shape check
  // and never reach this branch.
  auto result = apply_board_column_tombstone(
      space.conn, peer.op("board_column", "inbox", "tombstone", json::object()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_class, OpErrorClass::Rejected);
  EXPECT_EQ(result.error().message,
            "回放异常:board_column inbox 是系统列却收到 tombstone(库损坏?系统列不可删)");
}

}  // namespace
}  // namespace quorvel::replay
