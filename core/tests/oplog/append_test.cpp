/*
 * Appends local and remote ops to the log and reads the stored rows back to check numbering,
 * stamps and payload text. Local ops take their number and stamp from this space, while remote ops
 * bring their own and must be kept as received. Later tests try to break the log: with a
 * transaction that is never committed, with ops that violate the table's constraints, and with
 * direct attempts to update or delete a row.
 */
#include "oplog/append.h"

#include <gtest/gtest.h>

#include "clock/ulid.h"
#include "support/test_space.h"

namespace quorvel::oplog {
namespace {

using nlohmann::json;
using testing::TestSpace;

// Must differ from the space's own device id, because tests tell local ops from remote ones by
// that part of the stamp.
constexpr const char* kOtherDevice = "01HZZZZZZZZZZZZZZZZZZZZZZA";

// The second field is fixed at 0, so the time alone makes stamps from one device differ. Calling
// it twice with the same time gives the same text, which the duplicate case below relies on.
std::string remote_hlc(uint64_t wall_ms, const char* device = kOtherDevice) {
  return clock::Hlc{wall_ms, 0, device}.encode();
}

TEST(AppendTest, NumbersLocalOpsWithoutGapsAndStampsRisingHlcs) {
  TestSpace space;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I1", "tombstone", json::object()).ok());
  }
  {
    // The first three ops were appended without an outer transaction and these two share one.
    // Numbering must run on from 3 to 4 and 5 either way.
    auto tx = db::Transaction::begin(space.conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I2", "tombstone", json::object()).ok());
    ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I3", "tombstone", json::object()).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto rows = testing::ops(space.conn);
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].origin_seq, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(clock::is_canonical_ulid(rows[i].op_id));
    // A stamp has 13 characters, a hyphen, 8 characters and another hyphen, 23 in all, and then
    // the device id.
    EXPECT_EQ(rows[i].hlc.substr(23), space.clock.device_id);
    if (i > 0) {
      // Stamps are compared as plain text, so their fixed width is what makes text order agree
      // with time order.
      EXPECT_LT(rows[i - 1].hlc, rows[i].hlc);
    }
  }
  // The watermark holds only the first 22 characters of the newest stamp, without the last hyphen
  // and the device id.
  EXPECT_EQ(*space.conn.query_text("SELECT value FROM sync_meta WHERE key = 'last_hlc'"),
            rows.back().hlc.substr(0, 22));
}

TEST(AppendTest, ReturnsTheStoredIdAndHlc) {
  TestSpace space;
  auto appended = append_returning(space.conn, space.clock, "board_column", "C1", "tombstone", json::object());
  ASSERT_TRUE(appended.ok());
  auto rows = testing::ops(space.conn);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_id, appended->op_id);
  EXPECT_EQ(rows[0].hlc, appended->hlc);
}

TEST(AppendTest, RolledBackAppendLeavesNoOpAndNoClockChange) {
  TestSpace space;
  ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I1", "tombstone", json::object()).ok());
  auto before = testing::snapshot(space.conn);
  {
    // The transaction is never committed, so leaving the block rolls both ops back.
    auto tx = db::Transaction::begin(space.conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I2", "tombstone", json::object()).ok());
    ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I3", "tombstone", json::object()).ok());
  }
  EXPECT_EQ(testing::snapshot(space.conn), before);
  // The next op still takes number 2: numbering comes from the log.
  ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I4", "tombstone", json::object()).ok());
  EXPECT_EQ(testing::ops(space.conn).back().origin_seq, 2);
}

TEST(AppendTest, RemoteOpsNeverMoveLocalNumbering) {
  TestSpace space;
  // Numbers count separately for each device. L1 gets 1 although three remote ops are already
  // stored, and L2 gets 2 although remote number 4 arrived in between.
  for (int64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(append_remote(space.conn, clock::new_ulid(), remote_hlc(1000 + seq), "item",
                              "R" + std::to_string(seq), "tombstone", json::object(), seq)
                    .ok());
  }
  ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "L1", "tombstone", json::object()).ok());
  ASSERT_TRUE(append_remote(space.conn, clock::new_ulid(), remote_hlc(5000), "item", "R4",
                            "tombstone", json::object(), 4).ok());
  ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "L2", "tombstone", json::object()).ok());
  std::vector<int64_t> local;
  for (const auto& op : testing::ops(space.conn)) {
    if (op.hlc.substr(23) == space.clock.device_id) local.push_back(op.origin_seq);
  }
  EXPECT_EQ(local, (std::vector<int64_t>{1, 2}));
}

TEST(AppendTest, RemoteOpIsStoredAsReceivedInCanonicalForm) {
  TestSpace space;
  // ordered_json keeps value before field, as a sender might. The stored text starts with field
  // because json sorts its keys, and it escapes the line break and the tab but leaves the Chinese
  // characters as they are.
  nlohmann::ordered_json payload;
  payload["value"] = "line\nand\ttab 中文";
  payload["field"] = "content";
  json as_json = json::parse(payload.dump());
  std::string op_id = clock::new_ulid();
  ASSERT_TRUE(append_remote(space.conn, op_id, remote_hlc(77), "item", "X", "set_field", as_json, 9).ok());
  auto rows = testing::ops(space.conn);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_id, op_id);
  EXPECT_EQ(rows[0].hlc, remote_hlc(77));
  // The sender's number is kept even though it is the first row in this log.
  EXPECT_EQ(rows[0].origin_seq, 9);
  EXPECT_EQ(rows[0].payload_text, "{\"field\":\"content\",\"value\":\"line\\nand\\ttab 中文\"}");
}

TEST(AppendTest, RemoteOpsThatBreakTheTableRulesInsertNothing) {
  TestSpace space;
  std::string first_id = clock::new_ulid();
  ASSERT_TRUE(append_remote(space.conn, first_id, remote_hlc(10), "item", "X", "tombstone", json::object(), 1).ok());
  auto before = testing::snapshot(space.conn);

  // The rows use fresh ids, stamps and the number 2 except where they break a rule, so each
  // failure has one cause. For example, the third repeats only number 1 of the same device.
  struct Case {
    const char* what;
    std::string op_id;
    std::string hlc;
    const char* entity;
    const char* kind;
    int64_t origin_seq;
  } cases[] = {
      {"same op id", first_id, remote_hlc(11), "item", "tombstone", 2},
      {"same hlc", clock::new_ulid(), remote_hlc(10), "item", "tombstone", 2},
      {"same origin and number", clock::new_ulid(), remote_hlc(12), "item", "tombstone", 1},
      {"origin_seq 0", clock::new_ulid(), remote_hlc(13), "item", "tombstone", 0},
      {"kind outside the vocabulary", clock::new_ulid(), remote_hlc(14), "comment", "set_field", 2},
      {"entity outside the vocabulary", clock::new_ulid(), remote_hlc(15), "widget", "create", 2},
  };
  for (const auto& c : cases) {
    Status s = append_remote(space.conn, c.op_id, c.hlc, c.entity, "X", c.kind, json::object(), c.origin_seq);
    ASSERT_FALSE(s.ok()) << c.what;
    // SQLite keeps the primary code in the low byte of an extended one. A unique violation is
    // 2067, and 2067 & 0xff is 19, which is SQLITE_CONSTRAINT.
    EXPECT_EQ(s.error().sqlite_code & 0xff, SQLITE_CONSTRAINT) << c.what << ": " << s.error().message;
  }
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(AppendTest, OpsAreHistoryAndCannotBeRewritten) {
  TestSpace space;
  ASSERT_TRUE(append_returning(space.conn, space.clock, "item", "I1", "tombstone", json::object()).ok());
  // The statements go straight to the connection and not through the append functions, so it is
  // the database itself that refuses them. The op appended first gives them a row to act on.
  auto update = space.conn.execute("UPDATE oplog SET entity_id = 'I2'");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().message, "op 是史实,不可改写");
  auto remove = space.conn.execute("DELETE FROM oplog");
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error().message, "op 是史实,不可删除");
}

}  // namespace
}  // namespace quorvel::oplog
