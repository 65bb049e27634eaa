/*
 * Applies ops from simulated peer devices to the `items` table of a fresh space and checks both
 * the outcome and the row left behind. A `Peer` builds each op, `applied`, `applied_as` and
 * `refused` send it and compare the result, and `cell` reads the stored value back. Order matters
 * throughout: a write that comes before its item or its board column is refused as a missing
 * dependency and may be sent again, while one that comes after the item's tombstone is accepted
 * without touching a row. The last test calls the column check directly, with no op around it.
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
using testing::id_of;
using testing::item_create;
using testing::must;
using testing::Peer;
using testing::refused;
using testing::set_field;
using testing::TestSpace;

const std::string kItemAppliersItem = id_of('E');
const std::string kItemAppliersColumn = id_of('K');

// Reads one column of the shared test item as text. The column name is spliced into the SQL
// because a name can't be a bound parameter; the id is bound. A deleted or never created item
// gives "(no row)".
std::string item_column(TestSpace& space, const std::string& column) {
  return cell(space.conn, "SELECT " + column + " FROM items WHERE id = ?1", kItemAppliersItem);
}

// Builds the exact refusal text for a stage whose column is absent. `what` names the write that
// asked, "create.stage" or "set_field{stage}", so the tests also pin which path refused.
std::string waiting_for_column(std::string_view what, std::string_view stage) {
  return fmt::format("回放依赖未到:item {} 的 {} 指向本机还没有的看板列 {}(引擎挂起重试,§4.2)",
                     kItemAppliersItem, what, stage);
}

TEST(ItemCreate, WritesEveryBirthFieldAndLeavesTheRestToSetField) {
  TestSpace space;
  Peer peer('A');
  json payload = item_create("todo", "买菜");
  payload["due_on"] = "2026-03-01";
  payload["priority"] = 2;
  payload["position"] = "a0";
  payload["born_device"] = peer.device;
  payload["done_at"] = "2026-01-02T00:00:00.000Z";  // an extra key, ignored
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", payload)));

  // In SQLite `||` with a NULL operand gives NULL, so one unwritten birth field would blank the
  // whole string and fail the comparison. The three columns expected to be NULL go through
  // `quote()`, which turns them into the text NULL.
  auto row = cell(space.conn,
                  "SELECT content || '|' || stage || '|' || created_at || '|' || updated_at || '|' "
                  "|| due_on || '|' || priority || '|' || position || '|' || born_stage || '|' "
                  "|| born_device || '|' || quote(archived_at) || quote(sealed_at) || "
                  "quote(done_at) FROM items WHERE id = ?1",
                  kItemAppliersItem);
  // `{0}` stands twice because a create stamps `updated_at` with the creation time too. The third
  // NULL is `done_at`, although the payload carried one.
  EXPECT_EQ(row, fmt::format("买菜|todo|{0}|{0}|2026-03-01|2|a0|todo|{1}|NULLNULLNULL",
                             testing::kCreatedAt, peer.device));
}

TEST(ItemCreate, OptionalBirthFieldsMayBeAbsentOrNull) {
  TestSpace space;
  Peer peer('A');
  // Two fields are sent as an explicit null and the other three are not set here; both ways must
  // end as SQL NULL.
  json payload = item_create();
  payload["born_stage"] = nullptr;
  payload["priority"] = nullptr;
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", payload)));
  EXPECT_EQ(cell(space.conn,
                 "SELECT quote(due_on) || quote(priority) || quote(position) || quote(born_stage) "
                 "|| quote(born_device) FROM items WHERE id = ?1",
                 kItemAppliersItem),
            "NULLNULLNULLNULLNULL");
}

TEST(ItemCreate, RefusalsAndOutcomes) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", item_create())));
  // A second create of the same id, from another op.
  EXPECT_TRUE(refused(space, peer.op("item", kItemAppliersItem, "create", item_create("inbox", "又一条")),
                      OpErrorClass::Rejected,
                      fmt::format("回放异常:item {} 的 create 撞上已存在的行", kItemAppliersItem)));
  // The refused create must not have overwritten the content of the first one.
  EXPECT_EQ(item_column(space, "content"), "一条灵感");

  // A tombstone may arrive for an id that never had a row. It is still remembered, so the create
  // that follows ends as TargetTombstoned and inserts nothing.
  const std::string gone = id_of('G');
  ASSERT_TRUE(applied(space, peer.op("item", gone, "tombstone", json::object())));
  EXPECT_TRUE(applied_as(space, peer.op("item", gone, "create", item_create()),
                         OutcomeKind::TargetTombstoned));
  EXPECT_EQ(cell(space.conn, "SELECT id FROM items WHERE id = ?1", gone), "(no row)");
}

TEST(ItemCreate, WaitsForItsCustomColumnAndSucceedsAfterIt) {
  TestSpace space;
  Peer peer('A');
  // The op is kept in a variable because the same one is sent twice: refused while the column is
  // missing, then applied once the column's own create is in.
  RemoteOp create = peer.op("item", kItemAppliersItem, "create", item_create(kItemAppliersColumn));
  ASSERT_TRUE(refused(space, create, OpErrorClass::MissingDependency,
                      waiting_for_column("create.stage", kItemAppliersColumn)));
  ASSERT_TRUE(applied(space, peer.op("board_column", kItemAppliersColumn, "create", testing::column_create())));
  ASSERT_TRUE(applied(space, create));
  EXPECT_EQ(item_column(space, "stage"), kItemAppliersColumn);
}

TEST(ItemCreate, ATombstonedColumnStillTakesItems) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "tombstone", json::object())));
  ASSERT_TRUE(applied(space, peer.op("board_column", "todo", "tombstone", json::object())));
  // A fresh id is needed: the shared item is tombstoned above, so its create would end as
  // TargetTombstoned whatever the column.
  const std::string other = id_of('J');
  EXPECT_TRUE(applied(space, peer.op("item", other, "create", item_create("todo"))));
}

// One field write and what it must leave. `quote()` keeps types apart: a number reads 3 and a text
// '3', SQL NULL reads NULL and the text 'NULL'.
struct FieldCase {
  const char* field;
  json value;
  const char* column;
  const char* stored;  // quote() of the column afterwards
};

TEST(ItemSetField, EachFieldWritesItsColumnAndStampsUpdatedAt) {
  const FieldCase cases[] = {
      {"content", "改写", "content", "'改写'"},
      {"stage", "doing", "stage", "'doing'"},
      {"done_at", "2026-01-05T08:00:00+08:00", "done_at", "'2026-01-05T08:00:00+08:00'"},
      {"due_on", "2024-02-29", "due_on", "'2024-02-29'"},
      {"due_on", nullptr, "due_on", "NULL"},
      {"position", "a1", "position", "'a1'"},
      {"position", nullptr, "position", "NULL"},
      {"sealed_at", "2026-01-06T00:00:00.000Z", "sealed_at", "'2026-01-06T00:00:00.000Z'"},
      {"archived_at", "2026-01-07T00:00:00.000Z", "archived_at", "'2026-01-07T00:00:00.000Z'"},
      {"archived_at", nullptr, "archived_at", "NULL"},
      {"priority", 3, "priority", "3"},
      {"priority", nullptr, "priority", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.field, c.value.dump()));
    // A new space for each case, so that no earlier write of the same field competes with this
    // one.
    TestSpace space;
    Peer peer('A');
    json create = item_create("todo");
    // These three start with values, so the null cases for them prove that a null clears the
    // column.
    create["due_on"] = "2026-03-01";
    create["priority"] = 1;
    create["position"] = "a0";
    ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", create)));
    ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "set_field", set_field(c.field, c.value))));
    EXPECT_EQ(cell(space.conn,
                   fmt::format("SELECT quote({}) FROM items WHERE id = ?1", c.column), kItemAppliersItem),
              c.stored);
    // updated_at is this device's time of the change, not the creation time.
    EXPECT_NE(item_column(space, "updated_at"), testing::kCreatedAt);
    // 24 is the length of a UTC stamp with milliseconds, such as 2026-01-06T00:00:00.000Z.
    EXPECT_EQ(item_column(space, "updated_at").size(), 24u);
  }
}

TEST(ItemSetField, AContentChangeKeepsThePreviousContentAsARevision) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", item_create("inbox", "初稿"))));
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "set_field", set_field("content", "二稿"))));
  // `group_concat` would join several revisions with commas, so the bare first draft also proves
  // that there is exactly one and that the new content is not among them.
  EXPECT_EQ(cell(space.conn, "SELECT group_concat(content) FROM item_revisions WHERE item_id = ?1",
                 kItemAppliersItem),
            "初稿");
}

// The guards that stop local edits of sealed items let replayed facts in.
TEST(ItemSetField, ASealedItemStillFollowsRemoteWrites) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", item_create("done"))));
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "set_field",
                                     set_field("sealed_at", "2026-01-06T00:00:00.000Z"))));
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "set_field", set_field("content", "已归档"))));
  EXPECT_EQ(item_column(space, "content"), "已归档");
  // Deletion of a sealed item must get through as well as an edit.
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "tombstone", json::object())));
  EXPECT_EQ(item_column(space, "id"), "(no row)");
}

TEST(ItemSetField, RefusalsAndOutcomes) {
  TestSpace space;
  Peer peer('A');
  EXPECT_TRUE(refused(space, peer.op("item", kItemAppliersItem, "set_field", set_field("content", "x")),
                      OpErrorClass::MissingDependency,
                      fmt::format("回放依赖未到:item {} 的 set_field 先于 create(引擎挂起重试,§5.3)",
                                  kItemAppliersItem)));

  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "create", item_create())));
  ASSERT_TRUE(applied(space, peer.op("item", kItemAppliersItem, "tombstone", json::object())));
  // Counted before the late write: an op on a tombstoned item changes no row but is still logged,
  // hence one more op below.
  int64_t ops_before = testing::ops(space.conn).size();
  EXPECT_TRUE(applied_as(space, peer.op("item", kItemAppliersItem, "set_field", set_field("content", "x")),
                         OutcomeKind::TargetTombstoned));
  EXPECT_EQ(static_cast<int64_t>(testing::ops(space.conn).size()), ops_before + 1);
}

// The column must exist even for a write that loses, so that every device
// logs the op only once the column is there.
TEST(ItemSetField, AStageToAMissingColumnWaitsEvenWhenItWouldLose) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op_at(5'000, "item", kItemAppliersItem, "create", item_create("todo"))));
  ASSERT_TRUE(applied(space, peer.op_at(9'000, "item", kItemAppliersItem, "set_field", set_field("stage", "doing"))));
  // Stamped 6'000, between the create at 5'000 and the move to `doing` at 9'000, so it has already
  // lost when it arrives.
  RemoteOp older = peer.op_at(6'000, "item", kItemAppliersItem, "set_field", set_field("stage", kItemAppliersColumn));
  ASSERT_TRUE(refused(space, older, OpErrorClass::MissingDependency,
                      waiting_for_column("set_field{stage}", kItemAppliersColumn)));

  ASSERT_TRUE(applied(space, peer.op("board_column", kItemAppliersColumn, "create", testing::column_create())));
  // With the column present the same op is no longer refused, but 6'000 is below 9'000, so it is
  // superseded and the stage stays `doing`.
  EXPECT_TRUE(applied_as(space, older, OutcomeKind::Superseded));
  EXPECT_EQ(item_column(space, "stage"), "doing");
}

// All ops are built before the branch, so the two rounds differ only in the order of applying and
// must end with the same row.
TEST(ItemSetField, LastWriterWinsPerFieldWhateverTheOrder) {
  for (bool newer_first : {false, true}) {
    SCOPED_TRACE(newer_first ? "newer first" : "older first");
    TestSpace space;
    Peer a('A');
    Peer b('B');
    ASSERT_TRUE(applied(space, a.op_at(1'000, "item", kItemAppliersItem, "create", item_create())));
    // Same milliseconds and counter: the greater device id decides.
    RemoteOp from_a = a.op_at(2'000, "item", kItemAppliersItem, "set_field", set_field("content", "A 写的"));
    RemoteOp from_b = b.op_at(2'000, "item", kItemAppliersItem, "set_field", set_field("content", "B 写的"));
    // A write of another field does not compete with content.
    RemoteOp position = a.op_at(3'000, "item", kItemAppliersItem, "set_field", set_field("position", "a5"));
    // Applied first although its stamp is the latest: if stamps were compared per item, 3'000
    // would beat both content writes at 2'000.
    ASSERT_TRUE(applied(space, position));
    if (newer_first) {
      ASSERT_TRUE(applied(space, from_b));
      ASSERT_TRUE(applied_as(space, from_a, OutcomeKind::Superseded));
    } else {
      // In this order A's write is the newest content when it arrives, so it is applied and then
      // replaced; in the other order it never reaches the row.
      ASSERT_TRUE(applied(space, from_a));
      ASSERT_TRUE(applied(space, from_b));
    }
    EXPECT_EQ(item_column(space, "content"), "B 写的");
    EXPECT_EQ(item_column(space, "position"), "a5");
  }
}

TEST(RequireStageColumn, SeedCustomAndMissingColumns) {
  TestSpace space;
  // No item has been created here: the check looks only for the column, and the item id serves the
  // message. `inbox` passes without any setup.
  EXPECT_TRUE(require_stage_column(space.conn, "inbox", "create.stage", kItemAppliersItem).ok());
  auto missing = require_stage_column(space.conn, kItemAppliersColumn, "create.stage", kItemAppliersItem);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error_class, OpErrorClass::MissingDependency);
  EXPECT_EQ(missing.error().message, waiting_for_column("create.stage", kItemAppliersColumn));
}

}  // namespace
}  // namespace quorvel::replay
