/*
 * Takes ops as another device would send them and checks what apply_remote_op does to the tables,
 * the log and the local clock. An op is first checked for its HLC, its entity and kind, and its
 * shape, before any transaction begins; then it is compared with the log, and only a new op is
 * replayed. Ops that lose to a newer write or a tombstone are still logged and observed by the
 * clock, while a refused op is not logged and may be offered again. Peer makes the ops of one
 * remote device.
 */
#include "replay/apply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/open.h"
#include "replay/replay_expect.h"

namespace quorvel::replay {
namespace {

using testing::applied;
using testing::applied_as;
using testing::cell;
using testing::id_of;
using testing::item_create;
using testing::must;
using testing::must_exec;
using testing::Peer;
using testing::refused;
using testing::set_field;
using testing::TestSpace;
using nlohmann::json;

const std::string kApplyItem = id_of('E');

// Gives "(no row)" when the item does not exist, which the tombstone test relies on.
std::string item_content(TestSpace& space) {
  return cell(space.conn, "SELECT content FROM items WHERE id = ?1", kApplyItem);
}

// COUNT(*) yields a number even for an empty table, so -1 cannot be mistaken for a real count.
int64_t count_ops(TestSpace& space) {
  return must(space.conn.query_int("SELECT COUNT(*) FROM oplog")).value_or(-1);
}

TEST(ApplyRemoteOp, AppliesLogsAndObservesOneOp) {
  TestSpace space;
  Peer peer('A');
  RemoteOp create = peer.op("item", kApplyItem, "create", item_create());
  ASSERT_TRUE(applied(space, create));

  EXPECT_EQ(item_content(space), "一条灵感");
  auto logged = testing::logged_remote_ops(space.conn);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], create);
  // The clock has taken over the wall time of the peer's op, so later local ops sort after it.
  EXPECT_EQ(space.clock.wall_ms, peer.wall_ms);
  // The first 22 characters of an HLC are its wall time and counter. A separator follows, and the
  // device id begins at character 23; last_hlc is stored without the device.
  EXPECT_EQ(*clock::meta_get(space.conn, "last_hlc"), create.hlc.substr(0, 22));
}

TEST(ApplyRemoteOp, TheSameOpTwiceIsAlreadyLoggedAndWritesNothing) {
  TestSpace space;
  Peer peer('A');
  RemoteOp create = peer.op("item", kApplyItem, "create", item_create());
  ASSERT_TRUE(applied(space, create));
  // The clock has moved on since, so a second observe would show.
  must(space.clock.tick(space.conn));

  auto before = testing::snapshot(space.conn);
  // A copy, because apply_remote_op changes the clock object in place. The snapshot covers only
  // the database, so the clock in memory has to be compared separately.
  auto clock_before = space.clock;
  ASSERT_TRUE(applied_as(space, create, OutcomeKind::AlreadyLogged));
  EXPECT_EQ(testing::snapshot(space.conn), before);
  EXPECT_EQ(space.clock.wall_ms, clock_before.wall_ms);
  EXPECT_EQ(space.clock.counter, clock_before.counter);
}

// The log holds a row with these members in another order than the
// canonical one; the same op offered again is still the same op.
TEST(ApplyRemoteOp, PayloadMemberOrderDoesNotMakeAFork) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kApplyItem, "create", item_create())));
  RemoteOp edit = peer.op("item", kApplyItem, "set_field", set_field("content", "新"));
  // Inserted by hand to fix the member order: value stands before field, where the canonical form
  // sorts field first. The doubled braces are fmt escapes for single ones.
  must_exec(space.conn, fmt::format("INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, "
                                    "payload, origin_seq) VALUES ('{}', '{}', 'item', '{}', "
                                    "'set_field', '{{\"value\": \"新\", \"field\": \"content\"}}', {})",
                                    edit.op_id, edit.hlc, kApplyItem, edit.origin_seq));
  EXPECT_TRUE(applied_as(space, edit, OutcomeKind::AlreadyLogged));
}

// Keeps the op id and changes one coordinate or payload member at a time; each change alone must
// be enough for a refusal. The hlc case keeps the device part, so just the time and counter
// differ.
TEST(ApplyRemoteOp, ALoggedOpIdWithOtherContentIsAFork) {
  struct Case {
    const char* name;
    void (*change)(RemoteOp&);
  };
  const Case cases[] = {
      {"hlc", [](RemoteOp& op) { op.hlc = testing::hlc_text(1'900'000'000'000, 0, op.hlc.substr(23)); }},
      {"origin_seq", [](RemoteOp& op) { op.origin_seq += 5; }},
      {"entity_id", [](RemoteOp& op) { op.entity_id = id_of('J'); }},
      {"kind", [](RemoteOp& op) {
         // The payload changes along with the kind so that the op still passes the shape check.
         // Otherwise it would be refused there and never reach the comparison with the log.
         op.kind = "create";
         op.payload = item_create();
       }},
      {"payload value", [](RemoteOp& op) { op.payload["value"] = 2; }},
      // Equal to the JSON library, not the same payload.
      {"payload 1.0 for 1", [](RemoteOp& op) { op.payload["note"] = 1.0; }},
      {"extra payload member", [](RemoteOp& op) { op.payload["extra"] = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    Peer peer('A');
    ASSERT_TRUE(applied(space, peer.op("item", kApplyItem, "create", item_create("todo"))));
    // A member the shape check ignores carries the integer 1.
    json payload = set_field("priority", 1);
    payload["note"] = 1;
    RemoteOp logged = peer.op("item", kApplyItem, "set_field", payload);
    ASSERT_TRUE(applied(space, logged));

    RemoteOp fork = logged;
    c.change(fork);
    EXPECT_TRUE(refused(space, fork, OpErrorClass::Rejected,
                        fmt::format("op {} 已在日志但内容/坐标不同(分叉或数据损坏),拒收",
                                    logged.op_id)));
  }
}

// The op ids are new, so the comparison by op id finds nothing to object to. The refusal comes
// from the insert into the log, which does not admit a second op with the same HLC or the same
// sequence number from one device.
TEST(ApplyRemoteOp, ANewOpIdOnLoggedCoordinatesIsRefusedByTheLog) {
  TestSpace space;
  Peer peer('A');
  RemoteOp create = peer.op("item", kApplyItem, "create", item_create());
  ASSERT_TRUE(applied(space, create));

  RemoteOp same_hlc = peer.op("item", kApplyItem, "set_field", set_field("content", "x"));
  same_hlc.hlc = create.hlc;
  // The expected text ends at the colon, after which the database's own error follows.
  EXPECT_TRUE(refused(space, same_hlc, OpErrorClass::Rejected,
                      fmt::format("远端 op 入库失败({}):", same_hlc.op_id), true));

  RemoteOp same_seq = peer.op("item", kApplyItem, "set_field", set_field("content", "x"));
  same_seq.origin_seq = create.origin_seq;
  EXPECT_TRUE(refused(space, same_seq, OpErrorClass::Rejected,
                      fmt::format("远端 op 入库失败({}):", same_seq.op_id), true));
  // Both refused edits would have set the content to x, so none of their effect on the item may
  // remain.
  EXPECT_EQ(item_content(space), "一条灵感");
}

TEST(ApplyRemoteOp, ASetFieldOlderThanTheCreateOrTheLastWriteIsSupersededButLogged) {
  TestSpace space;
  Peer peer('A');
  // The times make each comparison clear: the edit at 4000 is older than the create at 5000 and
  // loses; the edit at 7000 wins; the one at 6000 is newer than the create but older than the last
  // write, so it loses as well.
  ASSERT_TRUE(applied(space, peer.op_at(5'000, "item", kApplyItem, "create", item_create())));
  RemoteOp before_create = peer.op_at(4'000, "item", kApplyItem, "set_field", set_field("content", "旧"));
  ASSERT_TRUE(applied_as(space, before_create, OutcomeKind::Superseded));

  ASSERT_TRUE(applied(space, peer.op_at(7'000, "item", kApplyItem, "set_field", set_field("content", "新"))));
  RemoteOp older = peer.op_at(6'000, "item", kApplyItem, "set_field", set_field("content", "旧"));
  ASSERT_TRUE(applied_as(space, older, OutcomeKind::Superseded));

  EXPECT_EQ(item_content(space), "新");
  // One create, one winning edit and two superseded ones: losing an op's effect does not keep it
  // out of the log.
  EXPECT_EQ(count_ops(space), 4);
  // The clock saw every op, the losing ones too; 7000 is the highest.
  EXPECT_EQ(space.clock.wall_ms, 7'000u);
}

TEST(ApplyRemoteOp, ATombstoneBeforeTheCreateWinsOverIt) {
  TestSpace space;
  Peer peer('A');
  // No row exists yet, and still the tombstone is applied instead of waiting for the create. Board
  // columns behave differently and do wait.
  ASSERT_TRUE(applied(space, peer.op_at(9'000, "item", kApplyItem, "tombstone", json::object())));
  ASSERT_TRUE(applied_as(space, peer.op_at(8'000, "item", kApplyItem, "create", item_create()),
                         OutcomeKind::TargetTombstoned));
  EXPECT_EQ(item_content(space), "(no row)");

  // A later edit has no effect either, yet it is logged and observed.
  RemoteOp edit = peer.op_at(20'000, "item", kApplyItem, "set_field", set_field("content", "x"));
  // The edit at 20000 is newer than the tombstone at 9000 and has no effect all the same: an
  // item's tombstone is final and is not weighed against later HLCs.
  ASSERT_TRUE(applied_as(space, edit, OutcomeKind::TargetTombstoned));
  EXPECT_EQ(count_ops(space), 3);
  EXPECT_EQ(space.clock.wall_ms, 20'000u);
  EXPECT_EQ(*clock::meta_get(space.conn, "last_hlc"), edit.hlc.substr(0, 22));
}

TEST(ApplyRemoteOp, AWaitingSetFieldLeavesNothingAndRunsAgainInFull) {
  TestSpace space;
  Peer peer('A');
  // Made first, so that it gets the lower HLC and sequence number, but delivered second. The
  // peer's order is right and only the arrival is reversed.
  RemoteOp create = peer.op("item", kApplyItem, "create", item_create());
  RemoteOp edit = peer.op("item", kApplyItem, "set_field", set_field("content", "后来"));
  ASSERT_TRUE(refused(space, edit, OpErrorClass::MissingDependency,
                      fmt::format("回放依赖未到:item {} 的 set_field 先于 create(引擎挂起重试,§5.3)",
                                  kApplyItem)));
  ASSERT_TRUE(applied(space, create));
  // Must come out as applied. AlreadyLogged here would mean the refused attempt had left its log
  // row behind, and the edit would be lost for good.
  ASSERT_TRUE(applied(space, edit));
  EXPECT_EQ(item_content(space), "后来");
  ASSERT_TRUE(applied_as(space, edit, OutcomeKind::AlreadyLogged));
}

TEST(ApplyRemoteOp, RefusalsBeforeTheTransaction) {
  Peer peer('A');
  // Each variant below is a copy of this valid op with one thing broken, so the error can come
  // from that one thing only.
  RemoteOp good = peer.op("item", kApplyItem, "create", item_create());
  struct Case {
    const char* name;
    RemoteOp op;
    OpErrorClass error_class;
    std::string message;
  };
  RemoteOp bad_hlc = good;
  bad_hlc.hlc = "not an hlc";
  RemoteOp upper_hex = good;
  upper_hex.hlc[0] = 'A';  // still 13 digits, not lower-case
  RemoteOp year_10000 = good;
  // One millisecond past the limit; the next test shows that the limit itself is accepted.
  year_10000.hlc = testing::hlc_text(MAX_OP_WALL_MS + 1, 0, peer.device);
  RemoteOp unknown_pair = good;
  // This gets the class Unknown and not Rejected, so a caller can tell an op it does not know from
  // one that is malformed.
  unknown_pair.entity = "widget";
  RemoteOp bad_shape = good;
  bad_shape.payload.erase("stage");
  const Case cases[] = {
      {"unparsable HLC", bad_hlc, OpErrorClass::Rejected, "非法的 HLC 编码:not an hlc"},
      {"upper-case HLC", upper_hex, OpErrorClass::Rejected,
       fmt::format("非法的 HLC 编码:{}", upper_hex.hlc)},
      {"HLC after 9999", year_10000, OpErrorClass::Rejected,
       fmt::format("op 的 HLC 时刻晚于 9999-12-31T23:59:59.999Z,拒收:{}", year_10000.hlc)},
      {"unknown pair", unknown_pair, OpErrorClass::Unknown, "未知 op entity/kind:widget/create"},
      {"shape", bad_shape, OpErrorClass::Rejected, "item create 缺 stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    // First without a transaction, then again inside one opened by the caller; both must give the
    // same message.
    EXPECT_TRUE(refused(space, c.op, c.error_class, c.message));

    // A caller's open transaction proves no BEGIN was tried: it would have
    // failed as Local instead, and the caller's transaction is untouched.
    must_exec(space.conn, "BEGIN");
    auto result = apply_remote_op(space.conn, space.clock, c.op);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(space.conn.in_transaction());
    must_exec(space.conn, "ROLLBACK");
  }
}

TEST(ApplyRemoteOp, TheLastMillisecondOfYear9999IsAccepted) {
  TestSpace space;
  Peer peer('A');
  // The bound is inclusive, and the clock takes the extreme value over like any other.
  ASSERT_TRUE(applied(space, peer.op_at(MAX_OP_WALL_MS, "item", kApplyItem, "create", item_create())));
  EXPECT_EQ(space.clock.wall_ms, MAX_OP_WALL_MS);
}

// A peer whose clock ran ahead and used up its counter must not stop this
// device from writing: the next local op still gets a greater HLC.
TEST(ApplyRemoteOp, AfterAnExhaustedFarAheadCounterLocalTicksStillRise) {
  TestSpace space;
  // An hour ahead, so the real time cannot help the next tick past the peer's op. With the counter
  // already at its maximum, the wall part itself has to rise.
  uint64_t ahead = *clock::wall_now_ms() + 3'600'000;
  RemoteOp create = testing::remote_op("item", kApplyItem, "create", item_create(),
                                       testing::hlc_text(ahead, clock::MAX_COUNTER,
                                                         testing::device_id('A')),
                                       1);
  ASSERT_TRUE(applied(space, create));
  must_exec(space.conn, "BEGIN");
  auto next = space.clock.tick(space.conn);
  must_exec(space.conn, "COMMIT");
  ASSERT_TRUE(next.ok()) << next.error().message;
  // Encoded HLCs can be compared as strings because the wall time comes first, then the counter,
  // both in fixed width.
  EXPECT_GT(next->encode(), create.hlc);
}

TEST(ApplyRemoteOp, AnOpIntoABusyDatabaseIsLocalAndLeavesNothing) {
  TestSpace space;
  Peer peer('A');
  auto other = must(db::open(space.path));
  // A second connection to the same file takes the write lock and holds it, so the op cannot begin
  // writing.
  must_exec(other, "BEGIN IMMEDIATE");
  // Without a timeout of 0, SQLite might wait for the lock before it reports that the database is
  // busy.
  sqlite3_busy_timeout(space.conn.raw(), 0);
  auto result = apply_remote_op(space.conn, space.clock,
                                peer.op("item", kApplyItem, "create", item_create()));
  ASSERT_FALSE(result.ok());
  // Local and not Rejected: nothing is wrong with the op, and it can be tried again once the lock
  // is gone.
  EXPECT_EQ(result.error().error_class, OpErrorClass::Local);
  EXPECT_FALSE(space.conn.in_transaction());
  must_exec(other, "ROLLBACK");
  EXPECT_EQ(count_ops(space), 0);
  EXPECT_EQ(testing::marker_rows(space.conn), 0);
}

// The log's CHECK admits any JSON SQLite reads; the strict reader refuses a
// repeated key. Such a row is this device's fault, never a fork.
TEST(ApplyRemoteOp, ALoggedPayloadTheStrictReaderRefusesIsLocal) {
  TestSpace space;
  Peer peer('A');
  ASSERT_TRUE(applied(space, peer.op("item", kApplyItem, "create", item_create())));
  RemoteOp edit = peer.op("item", kApplyItem, "set_field", set_field("content", "x"));
  must_exec(space.conn, fmt::format("INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, "
                                    "payload, origin_seq) VALUES ('{}', '{}', 'item', '{}', "
                                    "'set_field', '{{\"field\":\"content\",\"field\":\"x\"}}', {})",
                                    edit.op_id, edit.hlc, kApplyItem, edit.origin_seq));
  std::string expected = fmt::format("日志里 op {} 的 payload 不是合法 JSON,无法比对", edit.op_id);
  EXPECT_TRUE(refused(space, edit, OpErrorClass::Local, expected));
  // Called directly as well, to show that the error arises in the comparison and is passed on
  // unchanged.
  auto matched = logged_op_matches(space.conn, edit);
  ASSERT_FALSE(matched.ok());
  EXPECT_EQ(matched.error().message, expected);
}

// There are three answers beside an error: nothing when the op id is not in the log, true for the
// same op, and false for the same id with other content. Treating nothing as false would turn each
// new op into a fork.
TEST(LoggedOpMatches, NothingTrueOrFalse) {
  TestSpace space;
  Peer peer('A');
  RemoteOp create = peer.op("item", kApplyItem, "create", item_create());
  EXPECT_EQ(must(logged_op_matches(space.conn, create)), std::nullopt);
  ASSERT_TRUE(applied(space, create));
  EXPECT_EQ(must(logged_op_matches(space.conn, create)), std::optional<bool>(true));
  RemoteOp other = create;
  other.payload["content"] = "改过";
  EXPECT_EQ(must(logged_op_matches(space.conn, other)), std::optional<bool>(false));
}

}  // namespace
}  // namespace quorvel::replay
