// The pieces of compaction's proof: the version gate, the op log's
// normalised schema, the constraint probes, the user-table fingerprints
// and the sync_meta and hex helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock/ulid.h"
#include "epoch/fingerprints.h"
#include "epoch/meta.h"
#include "epoch/oplog_ddl.h"
#include "epoch/schema_check.h"
#include "epoch/schema_probes.h"
#include "support/test_space.h"

namespace quorvel::epoch {
namespace {

using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::TestSpace;

// Fills in the "{name}" placeholder of a DDL template wherever it occurs, so the tests can compare
// or damage the very table statement the product builds from.
std::string with_name(std::string_view ddl, std::string_view name) {
  std::string text(ddl);
  // The search starts again from the front after each replacement, so the loop ends only if `name`
  // does not itself contain the placeholder. The 6 below is the length of "{name}".
  for (size_t at = text.find("{name}"); at != std::string::npos; at = text.find("{name}")) {
    text.replace(at, 6, name);
  }
  return text;
}

// Changes the first occurrence only. Missing text throws instead of returning the DDL untouched:
// otherwise, once the DDL was reworded, a case would go on testing an undamaged table without
// anyone noticing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no such text in the DDL");
  return text.replace(at, from.size(), to);
}

// Rewrites the stored op-log table statement in place and reopens, the way
// a damaged or foreign database could hold it.
void rewrite_oplog_sql(TestSpace& space, const std::string& sql) {
  // SQLite refuses an UPDATE of sqlite_schema unless this is on.
  must_ok(space.conn.exec("PRAGMA writable_schema = ON"));
  must(space.conn.execute("UPDATE sqlite_schema SET sql = ?1 WHERE type = 'table' AND name = 'oplog'",
                          sql));
  // RESET also makes the connection parse the stored schema again. Without it the table already in
  // memory, with its old constraints, would go on governing the inserts that follow on this
  // connection.
  must_ok(space.conn.exec("PRAGMA writable_schema = RESET"));
  must_ok(space.conn.exec("PRAGMA writable_schema = OFF"));
}

// The opening lines of the table's vocabulary CHECK, spaces and line break included, because
// replaced() looks for them letter by letter.
const std::string kVocabularyCheck =
    "    CHECK (\n"
    "        (entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))\n";

TEST(SchemaGate, OnlyTheCurrentVersionPasses) {
  struct Case {
    int version;
    const char* error;  // nullptr: passes
  };
  // The version must match exactly: a newer database, 38, is refused just as an older one, 36, and
  // with the same sentence apart from the number.
  const Case cases[] = {
      {37, nullptr},
      {36, "库版本 v36 ≠ 当前 v37:压实/认证不与 schema 迁移混流,先升级"},
      {38, "库版本 v38 ≠ 当前 v37:压实/认证不与 schema 迁移混流,先升级"},
  };
  for (const Case& c : cases) {
    TestSpace space;
    must_exec(space.conn, "PRAGMA user_version = " + std::to_string(c.version));
    // Taken after the version is set, so the comparison at the end sees only what the gate itself
    // did, whether it passed or refused.
    const auto before = testing::snapshot(space.conn);
    Status gate = ensure_current_schema(space.conn);
    if (c.error == nullptr) {
      EXPECT_TRUE(gate.ok()) << c.version;
    } else {
      ASSERT_FALSE(gate.ok()) << c.version;
      EXPECT_EQ(gate.error().message, c.error);
    }
    EXPECT_EQ(testing::snapshot(space.conn), before);
  }
}

TEST(OplogSchema, TheSixObjectsInTypeAndNameOrderWithTheCanonicalTable) {
  TestSpace space;
  auto rows = must(oplog_schema_normalized(space.conn));
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& row : rows) names.emplace_back(row.type, row.name);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"index", "idx_oplog_entity"},
                       {"index", "idx_oplog_hlc"},
                       {"index", "idx_oplog_origin_seq"},
                       {"table", "oplog"},
                       {"trigger", "trg_oplog_immutable"},
                       {"trigger", "trg_oplog_no_delete"}}));
  // With three indexes sorted ahead of it, the table stands at index 3. The next test relies on
  // the same position.
  EXPECT_EQ(rows[3].sql, normalize_sql(with_name(OPLOG_TABLE_DDL, "oplog")));
}

TEST(OplogSchema, LayoutAndQuotesDoNotCountButCommentsDo) {
  const std::string canonical = with_name(OPLOG_TABLE_DDL, "oplog");
  struct Case {
    const char* what;
    std::string sql;
    bool same;
  };
  // Each case edits the canonical statement in one place, and `same` says whether the normal form
  // must still match. A full-width space (U+3000) counts as white space like any other, while the
  // wording of an SQL comment is part of the schema.
  const std::vector<Case> cases = {
      {"line breaks", replaced(canonical, "\n    hlc ", "\n\n\n    hlc "), true},
      {"indentation", replaced(canonical, "\n    op_id", "\n\t\t  op_id"), true},
      {"a full-width space", replaced(canonical, "TEXT NOT NULL PRIMARY", "TEXT\u3000NOT NULL PRIMARY"),
       true},
      {"quoted identifiers", replaced(canonical, "CREATE TABLE oplog", "CREATE TABLE \"oplog\""), true},
      {"a comment changed", replaced(canonical, "a ULID: the op's identity", "a ULID"), false},
      {"a check dropped", replaced(canonical, " CHECK (origin_seq >= 1)", ""), false},
  };
  const std::string expected = normalize_sql(canonical);
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_sql(c.sql) == expected, c.same) << c.what;
  }
  // The stored text goes through the same normal form.
  TestSpace space;
  // The indentation case again, this time through the database: the text is stored with tabs and
  // must still read back in the canonical normal form.
  rewrite_oplog_sql(space, cases[1].sql);
  EXPECT_EQ(must(oplog_schema_normalized(space.conn))[3].sql, expected);
}

TEST(ProbeHlc, FarFutureWallWithTheCounterAndDevice) {
  const std::string device = clock::new_ulid();
  // The layout is 13 digits of wall time, 8 of counter and the device id, joined by dashes.
  // Counter 7 becomes 00000007.
  EXPECT_EQ(probe_hlc(device, 7), "01fffffffffff-00000007-" + device);
}

// `fresh` is made anew for each test and has no ops in the log, which schema_probes demands of the
// device it is given.
class Probes : public ::testing::Test {
 protected:
  // Adds an op the intact table accepts unless the caller picks values that break a rule. The
  // clock is a probe's with its 13 wall digits replaced by an early time, so the row does not sit
  // in the probes' far future; seq 1,000,003 gets counter 3.
  void insert_op(const std::string& op_id, const std::string& device, int64_t seq,
                 const char* entity = "item", const char* kind = "tombstone") {
    must(space.conn.execute(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, ?3, 'X', ?4, '{}', ?5)",
        op_id, probe_hlc(device, static_cast<uint32_t>(seq % 1000)).replace(0, 13, "0000000000001"),
        entity, kind, seq));
  }
  TestSpace space;
  const std::string fresh = clock::new_ulid();
};

TEST_F(Probes, AnIntactSchemaPassesAndKeepsEveryRow) {
  // Real ops already sit at the sequence numbers the probes use, under
  // another device: the probes' fresh device never meets them.
  const std::string busy = clock::new_ulid();
  for (int64_t seq = 1'000'000; seq <= 1'000'005; ++seq) insert_op(clock::new_ulid(), busy, seq);
  const auto before = testing::snapshot(space.conn);
  // The probes must work inside a transaction the caller already holds, so they have to undo their
  // own writes without ending it.
  must_ok(space.conn.exec("BEGIN"));
  Status probed = schema_probes(space.conn, fresh);
  EXPECT_TRUE(probed.ok()) << probed.error().message;
  EXPECT_TRUE(space.conn.in_transaction()) << "the caller's transaction stays open";
  // Committing before the comparison matters: any row the probes had left behind would now be kept
  // for good and show up in the snapshot.
  must_ok(space.conn.exec("COMMIT"));
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST_F(Probes, ADeviceWithOpsInTheLogIsNotAProbeDevice) {
  // A single op is enough to disqualify the device. The message is matched in part because it may
  // carry more text around this sentence.
  insert_op(clock::new_ulid(), fresh, 1);
  Status probed = schema_probes(space.conn, fresh);
  ASSERT_FALSE(probed.ok());
  EXPECT_NE(probed.error().message.find("内部错:schema 探针须用日志里没有操作的设备 id"),
            std::string::npos);
}

TEST_F(Probes, ALostConstraintIsCaught) {
  const std::string canonical = with_name(OPLOG_TABLE_DDL, "oplog");
  struct Case {
    const char* what;
    std::string sql;
    std::string error;
  };
  // Each statement lacks the force of one constraint. The vocabulary case keeps the old condition
  // but puts "entity IS NOT NULL" in front of it with OR, so the CHECK holds for any entity that
  // is not null and no longer restricts the kind.
  const std::vector<Case> cases = {
      {"json check", replaced(canonical, " CHECK (json_valid(payload))", ""),
       "schema 探针:非法 JSON payload 竟被接受(约束丢失),拒绝提交"},
      {"vocabulary check",
       replaced(canonical, kVocabularyCheck, "    CHECK (\n        (entity IS NOT NULL)\n        OR (entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))\n"),
       "schema 探针:非法 entity/kind 竟被接受(约束丢失),拒绝提交"},
      {"origin_seq check", replaced(canonical, " CHECK (origin_seq >= 1)", ""),
       "schema 探针:origin_seq = 0 竟被接受(约束丢失),拒绝提交"},
  };
  for (const Case& c : cases) {
    // A new database for each case, so the damages do not add up. The fixture's `fresh` still
    // qualifies as a probe device, since this log has no ops of its own.
    TestSpace damaged;
    rewrite_oplog_sql(damaged, c.sql);
    const auto before = testing::snapshot(damaged.conn);
    Status probed = schema_probes(damaged.conn, fresh);
    ASSERT_FALSE(probed.ok()) << c.what;
    EXPECT_EQ(probed.error().message, c.error) << c.what;
    // The missing constraint let a probe's row in, so this shows that the row is taken out again
    // before the error is returned.
    EXPECT_EQ(testing::snapshot(damaged.conn), before) << c.what;
  }
}

TEST_F(Probes, ARefusalForAnotherReasonProvesNothing) {
  // Without its check, the origin_seq = 0 probe would still be refused here,
  // by the primary key of a row that happens to hold its op id.
  rewrite_oplog_sql(space, replaced(with_name(OPLOG_TABLE_DDL, "oplog"), " CHECK (origin_seq >= 1)", ""));
  // The row belongs to another device, so `fresh` is still accepted as the probe device. It meets
  // the probe through its op id alone, and the refusal then names UNIQUE where a CHECK was
  // expected.
  insert_op("01PROBE0000000000000000003", clock::new_ulid(), 1);
  Status probed = schema_probes(space.conn, fresh);
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().message,
            "schema 探针:origin_seq = 0 被拒的缘由不是它所探的约束(UNIQUE constraint failed: "
            "oplog.op_id),拒绝提交");
}

TEST_F(Probes, AMissingAppendOnlyTriggerIsCaught) {
  must_exec(space.conn, "DROP TRIGGER trg_oplog_no_delete");
  Status probed = schema_probes(space.conn, fresh);
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().message, "schema 探针:DELETE FROM oplog 竟被接受(约束丢失),拒绝提交");
  // The deletion that went through, and the rows written for it, must leave nothing behind: the
  // probes' op ids begin with 01PROBE.
  EXPECT_EQ(must(space.conn.query_int("SELECT COUNT(*) FROM oplog WHERE op_id LIKE '01PROBE%'")),
            0);
}

// A space with one item holding one image, and a board of seed columns.
struct FingerprintSpace {
  // The item takes its born_device from this database's own device_id row, and its fixed id is the
  // one add_image refers to.
  FingerprintSpace() {
    must_exec(space.conn,
              "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, "
              "born_device) VALUES ('01J0000000000000000000ITEM', 'x', 'inbox', "
              "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', 'inbox', "
              "(SELECT value FROM sync_meta WHERE key = 'device_id'))");
    // The fingerprint reads rows as they are; the guards of how a column
    // gets its tombstone are not what this fixture is about.
    must_exec(space.conn, "DROP TRIGGER trg_board_column_tombstone_reject");
    must_exec(space.conn, "DROP TRIGGER trg_board_column_system_no_tombstone");
  }
  // Uses a fixed id and seq, so it is meant for one image per space. The CAST stores the parameter
  // as bytes; bound as it is, it would be stored as text, which the fingerprint refuses to read.
  void add_image(const char* bytes) {
    must(space.conn.execute(
        "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
        "('01J00000000000000000000IMG', '01J0000000000000000000ITEM', 1, CAST(?1 AS BLOB), "
        "'image/png', '2026-01-01T00:00:00.000Z')",
        bytes));
  }
  // Picks the column with the smallest id, so that two spaces with the same seed columns stamp the
  // same one and stay comparable.
  void tombstone_column(const char* at) {
    must(space.conn.execute(
        "UPDATE board_column SET tombstoned_at = ?1 WHERE id = (SELECT MIN(id) FROM board_column)",
        at));
  }
  // Reads the tables anew on each call, so a fingerprint taken after a change shows that change.
  Fingerprint print() { return must(table_fingerprints(space.conn)); }
  TestSpace space;
};

TEST(Fingerprints, TenListsThatSeeWhatCompactionMustKeep) {
  FingerprintSpace a, b;
  // The tests below address the lists by position: 2 holds the items, 4 the board columns and 9
  // the images. Adding or moving a list means changing these numbers.
  ASSERT_EQ(a.print().size(), 10u);
  EXPECT_EQ(a.print()[2].size(), 1u) << "the item";
  EXPECT_FALSE(a.print()[4].empty()) << "the seed columns";

  const std::string device(26, 'A');
  a.tombstone_column(("0000000000001-00000000-" + device).c_str());
  b.tombstone_column(("0000000000002-00000005-" + device).c_str());
  // The two stamps differ in time and counter, yet the lists agree, so the stamp's value stays out
  // of the fingerprint. The next check shows that its presence does not.
  EXPECT_EQ(a.print()[4], b.print()[4]) << "when a column was tombstoned is compaction's to rewrite";

  FingerprintSpace live;
  EXPECT_NE(live.print()[4], a.print()[4]) << "tombstoned or not";

  a.add_image("one");
  b.add_image("two");
  // Both images share id, item, seq and type, so only their bytes can make the lists differ.
  EXPECT_NE(a.print()[9], b.print()[9]);
  EXPECT_EQ(a.print()[9].size(), 1u);
  EXPECT_NE(a.print()[9][0].find("|1|image/png|"), std::string::npos) << a.print()[9][0];
}

TEST(EpochMeta, AllRowsByKeyAndUpsertOverwrites) {
  TestSpace space;
  // A new space already has rows in sync_meta, so the expectation starts from them instead of from
  // an empty map.
  auto expected = must(meta_all(space.conn));
  must_ok(meta_upsert(space.conn, "b", "1"));
  must_ok(meta_upsert(space.conn, "a", "2"));
  must_ok(meta_upsert(space.conn, "b", "3"));
  expected["a"] = "2";
  expected["b"] = "3";
  EXPECT_EQ(must(meta_all(space.conn)), expected);
  EXPECT_EQ(must(meta_all(space.conn)).begin()->first, "a") << "byte order: before device_id";
  EXPECT_EQ(must(meta_get(space.conn, "b")), "3");
  // A missing key is a successful read with no value, not an error; must() would fail the test on
  // an error.
  EXPECT_EQ(must(meta_get(space.conn, "none")), std::nullopt);
}

TEST(EpochHex, ThirtyTwoBytesBothWays) {
  std::array<unsigned char, 32> bytes{};
  // The values wrap past 255: i = 11 gives 99 + 160 = 259, stored as 3. That byte must be written
  // as "03", so a lost leading zero would show in the length of 64.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 9 + 0xA0);
  const std::string text = hex(bytes);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "a0a9b2");
  EXPECT_EQ(must(unhex32(text)), bytes);
  std::string upper = text;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(must(unhex32(upper)), bytes);

  // In order: 63 digits, 65 digits, then two texts of the right length that begin with a character
  // that is no hex digit, a letter and a space.
  for (const std::string& bad : {text.substr(1), text + "0", "g" + text.substr(1), " " + text.substr(1)}) {
    auto refused = unhex32(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message, "十六进制 32B 形态不对");
  }
}

}  // namespace
}  // namespace quorvel::epoch
