// The column and table checks, keys and unique indexes of the final schema:
// writes that must be refused by SQLite's own constraints, next to the
// nearest write that must pass, so that a check that is too loose and one
// that is too tight both show.
#include <gtest/gtest.h>

#include <string>

#include "db/db_test_helpers.h"
#include "db/open.h"

namespace quorvel::testing {
namespace {

// It has 26 characters, the length that the device_profile cases below accept. The fixture stores
// it as this database's device_id, so rows built with it count as written on this device.
const std::string kConstraintsDevice = "0123456789ABCDEFGHJKMNPQRS";
// Also 26 characters, so it passes as a device id. Cutting off the leading 7 with substr(1) leaves
// the 25-character id of the refused device_profile case.
const std::string kOther = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";

// The watermark is passed in ready-made, 13 digits, a dash and 8 digits, and the device is
// appended after another dash. The schema reads that last part back as the origin of the op.
std::string hlc(const std::string& watermark, const std::string& device = kConstraintsDevice) {
  return watermark + "-" + device;
}

// The arguments are pasted between single quotes without escaping, so none of them may contain a
// quote. The payload is pasted as it stands, which is how the case with broken JSON reaches the
// check.
std::string op(const std::string& op_id, const std::string& hlc_text, const std::string& entity,
               const std::string& kind, const std::string& payload, int origin_seq) {
  // The origin column is left out because the schema derives it from the hlc text. The entity_id
  // is a fixed 'x' although no such item exists: the log accepts ops whose entity has no row.
  return "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES ('" +
         op_id + "', '" + hlc_text + "', '" + entity + "', 'x', '" + kind + "', '" + payload +
         "', " + std::to_string(origin_seq) + ")";
}

// The id and stage are quoted here, but position, due_on and priority are pasted as SQL
// expressions. A text value must therefore bring its own quotes, as in "'a0'", while a bare NULL
// or 3 works directly.
std::string item(const std::string& id, const std::string& stage, const std::string& position,
                 const std::string& due_on = "NULL", const std::string& priority = "NULL") {
  // The stage is written twice because a trigger demands that born_stage equals the stage at
  // insertion. Another demands that born_device is the stored device_id. Without both, valid rows
  // would be refused for reasons these cases don't test.
  return "INSERT INTO items (id, content, stage, created_at, updated_at, due_on, priority, "
         "position, born_stage, born_device) VALUES ('" +
         id + "', 'x', '" + stage + "', 't', 't', " + due_on + ", " + priority + ", " + position +
         ", '" + stage + "', '" + kConstraintsDevice + "')";
}

// Both seq and data are SQL expressions, so "2.5" arrives as a fractional number and "x''" as an
// empty blob. The id 'IMG' differs from the fixture's 'IMG0', so a seq of 1 collides only on the
// pair of item and number, not on the id.
std::string image(const std::string& seq, const std::string& data, const std::string& mime) {
  return "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES ('IMG', "
         "'base', " +
         seq + ", " + data + ", '" + mime + "', 't')";
}

// The statement is a std::string because most cases assemble it at run time, while the other two
// fields point to literals.
struct ConstraintCase {
  // Shown through SCOPED_TRACE when the case fails; it has no influence on the check itself.
  const char* what;
  std::string statement;
  // Empty: must succeed; else the start of SQLite's error text.
  const char* refusal;
};

// GoogleTest builds a new fixture for each test, so each one starts from its own database file
// with just the rows of SetUp.
class SchemaConstraints : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs on a connection that
  // was not opened.
  void SetUp() override {
    auto opened = db::open(dir_.file("space.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(opened).value();
    // This row must come before the first item: the trigger on new items compares born_device with
    // it and refuses the insert while it is missing.
    run(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', '" + kConstraintsDevice + "')");
    // The parent row for the image and comment cases. The case with item 'nobody' shows the
    // foreign key refusing an image without one.
    run(conn, item("base", "todo", "'a0'"));
    // Takes watermark 1 and origin_seq 1 for this device. The two duplicate cases collide with
    // exactly these values, and the other ops of this device move on to watermark 2.
    run(conn, op("OP0", hlc("0000000000001-00000000"), "item", "create", "{}", 1));
    // Takes number 1 of item 'base' for the collision case and serves as the parent of the
    // thumbnail cases.
    run(conn,
        "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
        "VALUES ('IMG0', 'base', 1, x'01', 'image/png', 't')");
  }

  // The statement's error text ("" on success), inside a rolled-back transaction.
  std::string attempt(const std::string& statement) {
    // Since nothing outlives the attempt, the cases can reuse the ids 'OP', 'IMG' and 'C' and
    // don't depend on their order.
    run(conn, "BEGIN");
    // The result is kept rather than asserted, because a refusal is often the expected outcome. A
    // violated constraint by default undoes only the statement and leaves the transaction open, so
    // the ROLLBACK below still has one to end.
    Status status = conn.exec(statement);
    run(conn, "ROLLBACK");
    return status.ok() ? std::string() : status.error().message;
  }

  // Declared before the connection, so it is destroyed after it: the database is closed before its
  // directory goes away.
  TempDir dir_;
  db::Connection conn;
};

TEST_F(SchemaConstraints, RefuseWhatTheyMustAndAdmitTheNearestValidWrite) {
  // Differs from the watermark of OP0, so a case that uses it can't fail on the unique HLC by
  // accident.
  const std::string h2 = hlc("0000000000002-00000000");
  // 131072 is 128 × 1024, the largest thumbnail the check admits. The case after it adds one byte
  // and must be refused.
  const std::string blob_131072 = "zeroblob(131072)";
  // Each refused case should break one rule only, since the expected text for a CHECK doesn't say
  // which check fired. For example, origin_seq 1 is refused for this device, where OP0 holds it,
  // but admitted for kOther, because the unique key is the pair of origin and number.
  const ConstraintCase cases[] = {
      // The op vocabulary.
      {"item create", op("OP", h2, "item", "create", "{}", 2), ""},
      {"topic tombstone", op("OP", h2, "topic", "tombstone", "{}", 2), ""},
      {"link link_remove", op("OP", h2, "link", "link_remove", "{}", 2), ""},
      {"image image_tombstone", op("OP", h2, "image", "image_tombstone", "{}", 2), ""},
      {"space set_field", op("OP", h2, "space", "set_field", "{}", 2), ""},
      {"device set_field", op("OP", h2, "device", "set_field", "{}", 2), ""},
      {"comment create", op("OP", h2, "comment", "create", "{}", 2), ""},
      {"board_column tombstone", op("OP", h2, "board_column", "tombstone", "{}", 2), ""},
      {"comment set_field", op("OP", h2, "comment", "set_field", "{}", 2),
       "CHECK constraint failed"},
      {"space create", op("OP", h2, "space", "create", "{}", 2), "CHECK constraint failed"},
      {"device tombstone", op("OP", h2, "device", "tombstone", "{}", 2), "CHECK constraint failed"},
      {"link create", op("OP", h2, "link", "create", "{}", 2), "CHECK constraint failed"},
      {"unknown entity", op("OP", h2, "note", "create", "{}", 2), "CHECK constraint failed"},
      {"payload not JSON", op("OP", h2, "item", "create", "{not json", 2),
       "CHECK constraint failed"},
      {"origin_seq 0", op("OP", h2, "item", "create", "{}", 0), "CHECK constraint failed"},
      {"same HLC twice", op("OP", hlc("0000000000001-00000000"), "item", "set_field", "{}", 2),
       "UNIQUE constraint failed: oplog.hlc"},
      {"same origin_seq from the same origin", op("OP", h2, "item", "set_field", "{}", 1),
       "UNIQUE constraint failed: oplog.origin, oplog.origin_seq"},
      {"same origin_seq from another origin",
       op("OP", hlc("0000000000002-00000000", kOther), "item", "set_field", "{}", 1), ""},
      // Registers and quarantine.
      {"device_profile with 26 characters",
       "INSERT INTO device_profile (device_id, alias) VALUES ('" + kOther + "', 'Mac')", ""},
      {"device_profile with 25 characters",
       "INSERT INTO device_profile (device_id) VALUES ('" + kOther.substr(1) + "')",
       "CHECK constraint failed"},
      {"device_profile with a lower-case letter",
       "INSERT INTO device_profile (device_id) VALUES ('7ZZZZZZZZZZZZZZZZZZZZZZZZz')",
       "CHECK constraint failed"},
      {"space_profile key profile",
       "INSERT INTO space_profile (key, name) VALUES ('profile', NULL)", ""},
      {"space_profile other key", "INSERT INTO space_profile (key, name) VALUES ('other', 'n')",
       "CHECK constraint failed"},
      {"quarantine with a fingerprint only",
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, "
       "validator_ver, at) VALUES ('o', 'op', 1, 'ab', 'r', 'shape', 1, 't')",
       ""},
      {"quarantine without blob and fingerprint",
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, reason, error_stage, "
       "validator_ver, at) VALUES ('o', 'op', 1, 'r', 'apply', 1, 't')",
       "CHECK constraint failed"},
      {"quarantine at an unknown stage",
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, "
       "validator_ver, at) VALUES ('o', 'op', 1, 'ab', 'r', 'wire', 1, 't')",
       "CHECK constraint failed"},
      {"replay flag other than 1", "INSERT INTO sync_replay_active (flag) VALUES (2)",
       "CHECK constraint failed"},
      // Images and thumbnails.
      {"image as webp", image("2", "x'01'", "image/webp"), ""},
      {"image as bmp", image("2", "x'01'", "image/bmp"), "CHECK constraint failed"},
      {"image with an empty blob", image("2", "x''", "image/png"), "CHECK constraint failed"},
      {"image with seq 0", image("0", "x'01'", "image/png"), "CHECK constraint failed"},
      {"image with a fractional seq", image("2.5", "x'01'", "image/png"),
       "CHECK constraint failed"},
      {"image with a taken number", image("1", "x'01'", "image/png"),
       "UNIQUE constraint failed: item_image.item_id, item_image.seq"},
      {"image of a missing item",
       "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
       "VALUES ('IMG', 'nobody', 1, x'01', 'image/png', 't')",
       "FOREIGN KEY constraint failed"},
      {"thumbnail of 131072 bytes",
       "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES ('IMG0', 's', " +
           blob_131072 + ", 't')",
       ""},
      {"thumbnail of 131073 bytes",
       "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES ('IMG0', 's', "
       "zeroblob(131073), 't')",
       "CHECK constraint failed"},
      {"thumbnail with an empty spec",
       "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES ('IMG0', '', "
       "x'01', 't')",
       "CHECK constraint failed"},
      // Items.
      {"two items at the same position", item("second", "todo", "'a0'"), ""},
      {"canonical due date", item("dated", "todo", "'a1'", "'2026-02-03'"), ""},
      {"due date without leading zeros", item("dated", "todo", "'a1'", "'2026-2-3'"),
       "CHECK constraint failed"},
      {"due date with a time", item("dated", "todo", "'a1'", "'2026-02-03 10:00'"),
       "CHECK constraint failed"},
      {"priority 3", item("prio", "todo", "'a1'", "NULL", "3"), ""},
      {"priority 4", item("prio", "todo", "'a1'", "NULL", "4"), "CHECK constraint failed"},
      {"position starting with a digit", item("pos", "todo", "'0a'"), "CHECK constraint failed"},
      {"position with a dash", item("pos", "todo", "'a0-'"), "CHECK constraint failed"},
      {"stage without a column", item("lost", "nowhere", "'a0'"), "FOREIGN KEY constraint failed"},
      // Board columns and comments.
      {"custom task column",
       "INSERT INTO board_column (id, title, kind, system, position, created_at) "
       "VALUES ('C', 't', 'task', 0, 'a6', 't')",
       ""},
      {"custom idea column",
       "INSERT INTO board_column (id, title, kind, system, position, created_at) "
       "VALUES ('C', 't', 'idea', 0, 'a6', 't')",
       "CHECK constraint failed"},
      {"column born with a short tombstone",
       "INSERT INTO board_column (id, title, kind, system, position, created_at, tombstoned_at) "
       "VALUES ('C', 't', 'task', 0, 'a6', 't', 'x')",
       "CHECK constraint failed"},
      {"comment with a 23-character time",
       "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
       "('01COMMENT00000000000000001', 'base', 'c', '2026-01-01T00:00:00.00Z', '" +
           kConstraintsDevice + "')",
       "CHECK constraint failed"},
      {"comment with a lower-case id",
       "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
       "('01comment00000000000000001', 'base', 'c', '2026-01-01T00:00:00.000Z', '" +
           kConstraintsDevice + "')",
       "CHECK constraint failed"},
  };
  // The expectations below are not fatal, so one failing case doesn't hide the ones after it.
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = attempt(c.statement);
    // An empty literal starts with its terminator. Comparing the error with "" instead of testing
    // a flag puts SQLite's message into the failure output.
    if (*c.refusal == '\0') {
      EXPECT_EQ(error, "");
    } else {
      // Only the start is compared because SQLite appends details of the constraint after "CHECK
      // constraint failed". The UNIQUE cases spell out the columns, so they do pin down which key
      // was hit.
      EXPECT_TRUE(error.starts_with(c.refusal)) << error;
    }
  }
}

TEST_F(SchemaConstraints, OriginIsTheDevicePartOfTheHlc) {
  // Uses origin_seq 1 although OP0 already has it. That is allowed because the origin taken from
  // this HLC is kOther.
  run(conn, op("OP", hlc("0000000000002-00000000", kOther), "item", "create", "{}", 1));
  EXPECT_EQ(rows(conn, "SELECT origin FROM oplog WHERE op_id = 'OP'"),
            std::vector<std::string>{kOther});
}

// The device_id row already exists from SetUp, so its upsert goes straight to the DO UPDATE branch
// and meets the trigger that freezes the value.
TEST_F(SchemaConstraints, LastHlcUpsertsWhileTheDeviceIdUpsertIsRefused) {
  const std::string upsert =
      "INSERT INTO sync_meta (key, value) VALUES ('{key}', 'v') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  // Works on a copy because replace changes the string in place. The 5 is the length of "{key}",
  // and only the first match is replaced, which suffices as the marker occurs once.
  auto for_key = [&](const std::string& key) {
    std::string sql = upsert;
    return sql.replace(sql.find("{key}"), 5, key);
  };
  // No last_hlc row exists yet, so this call takes the insert path.
  EXPECT_TRUE(conn.exec(for_key("last_hlc")));
  // The same statement now conflicts with the row just written and takes the update path, which
  // has to stay open for this key.
  EXPECT_TRUE(conn.exec(for_key("last_hlc")));
  EXPECT_EQ(conn.exec(for_key("device_id")).error().message, "设备身份不可改写");
}

}  // namespace
}  // namespace quorvel::testing
