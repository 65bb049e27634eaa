/*
 * Checks the audits that judge the oplog's form: the shape of each op, the order and completeness
 * of an origin's seqs, foreign keys, and the image counters. Each test fills a new space with a
 * few ops or rows, runs an audit and, where it must fail, checks the error text. The shape tests
 * run scan_op_shapes and then audit_op_shapes on the same space, because the second wraps the
 * first's text when an op is bad but hands on a database error as it is.
 */
#include "sync/boot/structural_audits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock/ulid.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "replay/shape.h"
#include "support/remote_ops.h"
#include "support/test_space.h"
#include "sync/boot/audit_space.h"

namespace quorvel::sync::boot {
namespace {

using testing::device_id;
using testing::hlc_text;
using testing::must;
using testing::must_exec;
using testing::TestSpace;

// A well-formed op of the given origin: the device names itself.
void alias_op(db::Connection& conn, char origin, uint64_t wall_ms, int64_t seq,
              const std::string& op_id = clock::new_ulid()) {
  // The same device id goes into the HLC and the entity id, so the letter alone decides the
  // origin. The default op id is made anew on each call, so ops do not collide.
  const std::string device = device_id(origin);
  testing::insert_op(conn, op_id, hlc_text(wall_ms, 0, device), "device", device, "set_field",
                     {{"field", "alias"}, {"value", "某机"}}, seq);
}

TEST(StructuralAudits, AnEmptySpacePassesEveryOne) {
  TestSpace space;
  EXPECT_TRUE(scan_op_shapes(space.conn).ok());
  EXPECT_TRUE(audit_op_shapes(space.conn).ok());
  EXPECT_TRUE(audit_dual_order(space.conn).ok());
  EXPECT_TRUE(audit_contiguity_and_fk(space.conn).ok());
  EXPECT_TRUE(audit_counter_governance(space.conn).ok());
}

TEST(SeqContiguity, EveryOriginMustRunFromOneWithoutAHole) {
  struct Origin {
    char device;
    std::vector<int64_t> seqs;
  };
  struct Case {
    const char* name;
    std::vector<Origin> origins;
    // Counts broken origins, not missing seqs: 1, 2, 4 gives 1, and so does 2, 3, where the 1 is
    // missing.
    int64_t holes;  // 0: passes
  };
  const Case cases[] = {
      {"one origin 1, 2, 3", {{'A', {1, 2, 3}}}, 0},
      {"one origin 1", {{'A', {1}}}, 0},
      {"one origin 1, 2, 4", {{'A', {1, 2, 4}}}, 1},
      {"one origin starting at 2", {{'A', {2, 3}}}, 1},
      {"two origins, one sound", {{'A', {1, 2, 4}}, {'B', {1, 2}}}, 1},
      {"two origins, both broken", {{'A', {1, 3}}, {'B', {2}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    for (const Origin& origin : c.origins) {
      for (int64_t seq : origin.seqs) {
        // The time rises with the seq, 1001 for 1 and 1004 for 4, so only the gaps differ between
        // the cases.
        alias_op(space.conn, origin.device, 1000 + static_cast<uint64_t>(seq), seq);
      }
    }
    auto result = audit_contiguity_and_fk(space.conn);
    if (c.holes == 0) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message,
                fmt::format("{} 个 origin 的 seq 有洞,快照损坏?整体回滚", c.holes));
    }
  }
}

TEST(SeqContiguity, ForeignKeyViolationsAreCounted) {
  TestSpace space;
  // Enforcement is off just long enough to store a link whose item and topic do not exist. The log
  // is empty, so the seq half of the audit has nothing to refuse and the foreign key half is
  // reached.
  must_exec(space.conn, "PRAGMA foreign_keys = OFF");
  must(space.conn.execute("INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)",
                          clock::new_ulid(), clock::new_ulid()));
  must_exec(space.conn, "PRAGMA foreign_keys = ON");
  auto result = audit_contiguity_and_fk(space.conn);
  ASSERT_FALSE(result.ok());
  // One row, two broken references: the pragma gives one line per reference.
  EXPECT_EQ(result.error().message, "foreign_key_check 有 2 条违例,整体回滚");
}

TEST(DualOrder, SeqAndHlcMustRiseTogetherWithinAnOrigin) {
  TestSpace space;
  // Seq 2 carries the earlier time, 1000 after 2000. The text names the HLCs in seq order, so it
  // reads from the higher to the lower.
  alias_op(space.conn, 'A', 2000, 1);
  alias_op(space.conn, 'A', 1000, 2);
  auto result = audit_dual_order(space.conn);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            fmt::format("origin {} 双序矛盾(seq 升而 hlc {} → {} 不升),整体回滚", device_id('A'),
                        hlc_text(2000, 0, device_id('A')), hlc_text(1000, 0, device_id('A'))));
}

TEST(DualOrder, OpsOfDifferentOriginsAreNeverCompared) {
  TestSpace space;
  // B's 1000 lies below A's 2000 at the same seq, so comparing neighbours without regard to origin
  // would fail here. Within A the times rise from 2000 to 3000.
  alias_op(space.conn, 'A', 2000, 1);
  alias_op(space.conn, 'B', 1000, 1);
  alias_op(space.conn, 'A', 3000, 2);
  EXPECT_TRUE(audit_dual_order(space.conn).ok());
}

TEST(DualOrder, OpIdsAndHlcsMustBeWellFormed) {
  struct Case {
    const char* name;
    std::string op_id;
    std::string hlc;
    std::string expected;  // empty: passes
  };
  const std::string device = device_id('A');
  const std::string good_hlc = hlc_text(1000, 0, device);
  // 3E8 is 1000 in hex, the same time as in good_hlc; only the letter's case differs. This audit
  // wants lower-case hex in an HLC, yet takes a lower-case op id.
  const std::string upper_hlc = "00000000003E8-00000000-" + device;
  const Case cases[] = {
      {"lower-case op id", "01arz3ndektsv4rrffq69g5fav", good_hlc, ""},
      {"op id of 25", "01ARZ3NDEKTSV4RRFFQ69G5FA", good_hlc,
       "日志有非法 op_id「01ARZ3NDEKTSV4RRFFQ69G5FA」,快照损坏?整体回滚"},
      {"op id with U", "01ARZ3NDEKTSV4RRFFQ69G5FAU", good_hlc,
       "日志有非法 op_id「01ARZ3NDEKTSV4RRFFQ69G5FAU」,快照损坏?整体回滚"},
      {"upper-case hex in the hlc", "01ARZ3NDEKTSV4RRFFQ69G5FAV", upper_hlc,
       fmt::format("日志有非法 hlc「{0}」(非法的 HLC 编码:{0}),整体回滚", upper_hlc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    testing::insert_op(space.conn, c.op_id, c.hlc, "device", device, "set_field",
                       {{"field", "alias"}, {"value", "某机"}}, 1);
    auto result = audit_dual_order(space.conn);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.expected);
    }
  }
}

TEST(OpShapes, APayloadTheStrictReaderRefusesIsReportedFirst) {
  // SQLite's json_valid takes both; the row is wrong in other ways too (an
  // entity id that is no ULID), yet the payload is what the scan names.
  const char* payloads[] = {R"({"field":"alias","field":"alias","value":null})",
                            R"({"field":"alias","value":1e999})"};
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    TestSpace space;
    // Written as raw text, because a parsed JSON object keeps one value per key and could not hold
    // the repeated field.
    must(space.conn.execute(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, 'device', 'not-a-device', 'set_field', ?3, 1)",
        clock::new_ulid(), hlc_text(1000, 0, device_id('A')), std::string(payload)));

    auto scanned = scan_op_shapes(space.conn);
    ASSERT_FALSE(scanned.ok());
    const std::string& detail = scanned.error().message;
    EXPECT_TRUE(detail.starts_with("oplog payload 非法 JSON:op ")) << detail;
    EXPECT_TRUE(detail.ends_with(" 的 payload 过不了严格读取")) << detail;

    auto audited = audit_op_shapes(space.conn);
    ASSERT_FALSE(audited.ok());
    EXPECT_EQ(audited.error().message, fmt::format("导入后 op-shape 审计不过:{},整体回滚", detail));
  }
}

TEST(OpShapes, AnOpBreakingAShapeRuleIsNamedWithTheRule) {
  TestSpace space;
  const std::string op_id = clock::new_ulid();
  const std::string hlc = hlc_text(1000, 0, device_id('A'));
  const nlohmann::json payload = {{"field", "alias"}, {"value", "某机"}};
  const std::string lower_device = "0aaaaaaaaaaaaaaaaaaaaaaaaa";
  testing::insert_op(space.conn, op_id, hlc, "device", lower_device, "set_field", payload, 1);

  // The rule's text comes from the validator itself, given the same op as the stored row, so the
  // two must stay alike. The payload is readable, which lets the scan get as far as the shape
  // rules.
  auto rule = replay::validate_op_shape(
      testing::remote_op("device", lower_device, "set_field", payload, hlc, 1, op_id));
  ASSERT_FALSE(rule.ok());
  auto scanned = scan_op_shapes(space.conn);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().message,
            fmt::format("op {} 形态不过严格校验:{}", op_id, rule.error().message));
  auto audited = audit_op_shapes(space.conn);
  ASSERT_FALSE(audited.ok());
  EXPECT_EQ(audited.error().message,
            fmt::format("导入后 op-shape 审计不过:{},整体回滚", scanned.error().message));
}

TEST(OpShapes, AColumnOfTheWrongTypeGivesTheDatabaseText) {
  struct Case {
    const char* name;
    // SQLite keeps both values as given: a blob is not converted to text, and 1.5 has no
    // whole-number form, so it stays a real. The scan's typed read refuses them, counting columns
    // from 0.
    const char* insert;
    const char* expected;
  };
  const Case cases[] = {
      {"op id as a blob",
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
       "VALUES (X'3031', ?1, 'device', ?2, 'set_field', '{\"field\":\"alias\",\"value\":null}', 1)",
       "Invalid column type Blob at index: 0, name: op_id"},
      {"origin_seq as a real",
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
       "VALUES ('01ARZ3NDEKTSV4RRFFQ69G5FAV', ?1, 'device', ?2, 'set_field', "
       "'{\"field\":\"alias\",\"value\":null}', 1.5)",
       "Invalid column type Real at index: 6, name: origin_seq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpace space;
    must(space.conn.execute(c.insert, hlc_text(1000, 0, device_id('A')), device_id('A')));
    auto scanned = scan_op_shapes(space.conn);
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().message, c.expected);
    auto audited = audit_op_shapes(space.conn);
    ASSERT_FALSE(audited.ok());
    // The database text arrives word for word, without the frame that audit_op_shapes puts round a
    // shape failure.
    EXPECT_EQ(audited.error().message, c.expected);
  }
}

TEST(CounterGovernance, MissingAndBehindCountersAreJudgedTogether) {
  TestSpace space;
  const std::vector<unsigned char> bytes = {1, 2, 3, 4};
  const std::string five = must(notes::capture(space.conn, space.clock, "五张图"));
  for (int i = 0; i < 5; ++i) must(images::attach(space.conn, space.clock, five, bytes, "image/png"));
  const std::string one = must(notes::capture(space.conn, space.clock, "一张图"));
  must(images::attach(space.conn, space.clock, one, bytes, "image/png"));
  ASSERT_TRUE(audit_counter_governance(space.conn).ok());

  testing::write_as_replay(space.conn, [&] {
    // Both changes are made in one space so that one message has to carry both counts. The first
    // counter drops from 5 to 3 and gives 1 behind, since items are counted and not the distance.
    // The second item keeps its image but loses its counter row, which gives 1 missing.
    must(space.conn.execute("UPDATE item_image_counter SET last_seq = 3 WHERE item_id = ?1", five));
    must(space.conn.execute("DELETE FROM item_image_counter WHERE item_id = ?1", one));
  });
  auto result = audit_counter_governance(space.conn);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "「图N」计数器校验不过(缺行 1 / 落后 1),快照损坏?整体回滚");
}

}  // namespace
}  // namespace quorvel::sync::boot
