// The data steps of the migrations: a fixture built at an old version with
// db::run_migrations(conn, N), rows written the way that version stored
// them, and the rows checked after the step that carries them forward.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_test_helpers.h"
#include "db/migrations.h"

namespace quorvel::testing {
namespace {

using Rows = std::vector<std::string>;

// Nearly every test follows one path: MigratedDb builds a file at the version before the step
// under test, run writes old-style rows, migrate moves the file forward, and rows or query_int
// reads back what the step left. Tests that expect a refusal call db::run_migrations themselves,
// because migrate reports any failed Status as a test failure. Its ASSERT_TRUE returns from
// migrate only, so the calling test goes on to its own checks after a failure. A target of
// db::ALL_MIGRATIONS also sends the rows through every later step, so those expectations describe
// the newest schema and not just the step named in the test.
void migrate(MigratedDb& db, int64_t target) {
  Status status = db::run_migrations(db.conn, target);
  ASSERT_TRUE(status) << status.error().message;
}

// The sort keys apply in turn: due date ascending with undated tasks last, then tasks with a
// priority before those without, then the newest updated_at. Numbering starts at 0 in each status,
// so h, alone in doing, gets 0.
TEST(LegacyData, Version8OrdersTasksByDueDatePriorityAndRecency) {
  MigratedDb db(7);
  run(db.conn,
      "INSERT INTO tasks (id, title, status, created_at, updated_at, due_on, priority) VALUES "
      "('a', 'later due', 'todo', 'c', '2026-01-01', '2026-03-01', 1),"
      "('b', 'due, no priority', 'todo', 'c', '2026-01-01', '2026-02-01', NULL),"
      "('c', 'priority, older', 'todo', 'c', '2026-01-01', NULL, 3),"
      "('d', 'priority, newer', 'todo', 'c', '2026-01-05', NULL, 3),"
      "('e', 'plain', 'todo', 'c', '2026-01-02', NULL, NULL),"
      "('f', 'plain, same time', 'todo', 'c', '2026-01-02', NULL, NULL),"
      "('g', 'due, priority', 'todo', 'c', '2026-01-01', '2026-02-01', 2),"
      "('h', 'alone in doing', 'doing', 'c', '2026-01-01', NULL, NULL)");
  migrate(db, 8);
  EXPECT_EQ(rows(db.conn, "SELECT id, position FROM tasks ORDER BY status DESC, position"),
            (Rows{"g|0", "b|1", "a|2", "d|3", "c|4", "e|5", "f|6", "h|0"}));
}

TEST(LegacyData, Version10TurnsSuggestionsIntoTodosBehindTheRealOnes) {
  MigratedDb db(9);
  run(db.conn,
      "INSERT INTO tasks (id, title, status, created_at, updated_at, archived_at, position) VALUES "
      "('x1', 'second', 'todo', 'c', 'u', NULL, 5),"
      "('x2', 'first', 'todo', 'c', 'u', NULL, 2),"
      "('s1', 'suggested', 'suggested', 'c', 'u', NULL, 0),"
      "('xa', 'archived', 'todo', 'c', 'u', 'gone', 7),"
      "('d1', 'done', 'done', 'c', 'u', NULL, 3);"
      "INSERT INTO rejected_suggestions (id, type, fingerprint, created_at) "
      "VALUES ('r', 'task', 'fp', 'c')");
  migrate(db, 10);
  EXPECT_EQ(rows(db.conn, "SELECT id, status, position FROM tasks ORDER BY id"),
            (Rows{"d1|done|0", "s1|todo|2", "x1|todo|1", "x2|todo|0", "xa|todo|7"}));
  // The table goes away even though it still held a row.
  EXPECT_EQ(
      query_int(db.conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'rejected_suggestions'"),
      0);
}

// Both conditions are judged against the links as they stood before the step. If (t2, n1) were
// deleted first and the rest judged afterwards, (t2, n2) would become t2's oldest link and wrongly
// survive. As it is, t2 and n2 both end without a link. The inserted rows carry no time, so their
// order in the list stands for age.
TEST(LegacyData, Version12KeepsALinkOnlyWhenItIsTheOldestOfItsNoteAndOfItsTask) {
  MigratedDb db(11);
  run(db.conn,
      "INSERT INTO notes (id, content, status, created_at) VALUES "
      "('n1', 'one', 'processed', 'c'), ('n2', 'two', 'processed', 'c'),"
      "('n3', 'three', 'processed', 'c');"
      "INSERT INTO tasks (id, title, status, created_at, updated_at, position) VALUES "
      "('t1', 'T1', 'todo', 'c', 'u', 0), ('t2', 'T2', 'todo', 'c', 'u', 1),"
      "('t3', 'T3', 'todo', 'c', 'u', 2);"
      "INSERT INTO task_note (task_id, note_id) VALUES "
      "('t1', 'n1'), ('t2', 'n1'), ('t2', 'n2'), ('t3', 'n3')");
  migrate(db, 12);
  // (t2, n1) is not n1's oldest link; (t2, n2) is not t2's oldest.
  EXPECT_EQ(rows(db.conn, "SELECT task_id, note_id FROM task_note ORDER BY task_id"),
            (Rows{"t1|n1", "t3|n3"}));
}

// One data set covers the cases of the merge: n1 to n3 are notes without a task in three different
// statuses, t2 is a task without a note, t1 and n4 are linked with different texts, and t3 and n5
// are linked with the same text. The test framework constructs the fixture anew for each test, so
// one test's migration never reaches another's file.
class Version14Merge : public ::testing::Test {
 protected:
  Version14Merge() : db(13) {
    // The revision of n4 goes in before that of n1, so a copy sorted by note id could be told
    // apart from one that keeps row order. n4 is filed under tp1 while its task t1 names tp2,
    // which makes the merge combine two topic sources.
    run(db.conn,
        "INSERT INTO topics (id, title, summary, created_at, updated_at) VALUES "
        "('tp1', 'Topic 1', NULL, 'c', 'u'), ('tp2', 'Topic 2', 's', 'c', 'u');"
        "INSERT INTO notes (id, content, status, created_at) VALUES "
        "('n1', 'note one', 'inbox', 'c1'),"
        "('n2', 'note two', 'processed', 'c2'),"
        "('n3', 'note three', 'archived', 'c3'),"
        "('n4', 'original idea', 'processed', 'c4'),"
        "('n5', 'same', 'processed', 'c5');"
        "INSERT INTO note_revisions (note_id, content, archived_at) VALUES "
        "('n4', 'n4 older', 'r1'), ('n1', 'n1 old', 'r2');"
        "INSERT INTO tasks (id, title, status, created_at, updated_at, archived_at, due_on, "
        "priority, topic_id, position) VALUES "
        "('t1', 'Do the thing', 'doing', 'tc1', 'u1', NULL, '2026-05-01', 2, 'tp2', 0),"
        "('t2', 'Standalone', 'todo', 'tc2', 'u2', NULL, NULL, NULL, 'tp1', 0),"
        "('t3', 'same', 'confirming', 'tc3', 'u3', NULL, NULL, NULL, NULL, 0);"
        "INSERT INTO task_note (task_id, note_id) VALUES ('t1', 'n4'), ('t3', 'n5');"
        "INSERT INTO note_topic (note_id, topic_id) VALUES ('n1', 'tp1'), ('n4', 'tp1')");
  }

  MigratedDb db;
};

// A linked pair keeps the note's id and created_at and takes the task's title, stage, updated_at,
// due date, priority and position. So n4 and t1 become n4 with content 'Do the thing', created c4
// and updated u1. The note text that the title replaces is kept as a revision stamped with the
// task's updated_at.
TEST_F(Version14Merge, NotesAndTasksBecomeOneItemEach) {
  migrate(db, 14);
  // Processed and archived notes both become filed; only the archived one gets an archived_at,
  // taken from its created_at because the old row had no archive time. Notes without a task also
  // use created_at as updated_at and have no position. A task without a note keeps its own id, as
  // t2 does.
  EXPECT_EQ(rows(db.conn,
                 "SELECT id, content, stage, created_at, updated_at, archived_at, due_on, "
                 "priority, position FROM items ORDER BY id"),
            (Rows{
                "n1|note one|inbox|c1|c1|NULL|NULL|NULL|NULL",
                "n2|note two|filed|c2|c2|NULL|NULL|NULL|NULL",
                "n3|note three|filed|c3|c3|c3|NULL|NULL|NULL",
                "n4|Do the thing|doing|c4|u1|NULL|2026-05-01|2|0",
                "n5|same|confirming|c5|u3|NULL|NULL|NULL|0",
                "t2|Standalone|todo|tc2|u2|NULL|NULL|NULL|0",
            }));
  // n4 carries the union of its note's topic and its task's topic. t2 had its topic only in the
  // topic_id column, which becomes a row here.
  EXPECT_EQ(rows(db.conn, "SELECT item_id, topic_id FROM item_topic ORDER BY item_id, topic_id"),
            (Rows{"n1|tp1", "n4|tp1", "n4|tp2", "t2|tp1"}));
  // Note revisions in their row order, then the replaced note text as the
  // newest revision; an identical title adds none.
  EXPECT_EQ(rows(db.conn,
                 "SELECT item_id, content, archived_at FROM item_revisions ORDER BY revision_id"),
            (Rows{"n4|n4 older|r1", "n1|n1 old|r2", "n4|original idea|u1"}));
  for (const char* gone : {"notes", "tasks", "note_topic", "task_note", "note_revisions"}) {
    EXPECT_EQ(query_int(db.conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") +
                                     gone + "'"),
              0)
        << gone;
  }
  // foreign_keys is a setting of the connection and not of the file, so a step that switches it
  // off has to switch it on again for whoever uses the connection next.
  EXPECT_TRUE(fk_enabled(db.conn));
}

TEST_F(Version14Merge, MergedRowsReachTheLatestSchema) {
  migrate(db, db::ALL_MIGRATIONS);
  EXPECT_EQ(rows(db.conn, "SELECT id, stage, position, born_stage FROM items ORDER BY id"),
            (Rows{"n1|inbox|NULL|NULL", "n2|filed|NULL|NULL", "n3|filed|NULL|NULL",
                  "n4|doing|a0|NULL", "n5|confirming|a0|NULL", "t2|todo|a0|NULL"}));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM item_revisions"), 3);
  EXPECT_TRUE(rows(db.conn, "PRAGMA foreign_key_check").empty());
}

// The two rows are not linked, so both would have to become an item with the id 'dup'. The second
// insert hits the unique key and the whole step has to be undone.
TEST_F(Version14Merge, ATaskIdEqualToANoteIdRollsTheMergeBack) {
  run(db.conn,
      "INSERT INTO notes (id, content, status, created_at) VALUES ('dup', 'note', 'inbox', 'c');"
      "INSERT INTO tasks (id, title, status, created_at, updated_at, position) "
      "VALUES ('dup', 'task', 'todo', 'c', 'u', 1)");
  Status status = db::run_migrations(db.conn, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "UNIQUE constraint failed: items.id");
  // The target was the newest version, yet the stored one stays at 13: the failed step did not
  // count and none after it ran.
  EXPECT_EQ(stored_version(db.conn), 13);
  EXPECT_FALSE(db.conn.in_transaction());
  // Five notes from the fixture plus 'dup' are all still there, and the items table that the step
  // had begun to fill is gone.
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM notes"), 6);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'items'"), 0);
}

// Cards of one task stage at version 20, with integer positions that run
// against the order of their ids.
void insert_todo_cards(db::Connection& conn, int count) {
  // One transaction around the loop spares a commit per row, which matters for the test that
  // inserts 3907 of them.
  run(conn, "BEGIN");
  for (int position = 0; position < count; ++position) {
    char id[16];
    // Zero padding makes text order equal number order. With a count of 70, position 0 gets
    // card00070 and position 69 gets card00001, so a step that ordered by id would produce the
    // exact reverse. Four letters, five digits and the terminator need 10 of the 16 bytes.
    std::snprintf(id, sizeof id, "card%05d", count - position);
    run(conn, std::string("INSERT INTO items (id, content, stage, created_at, updated_at, "
                          "position, born_stage) VALUES ('") +
                  id + "', 'x', 'todo', 'c', 'u', " + std::to_string(position) + ", 'todo')");
  }
  run(conn, "COMMIT");
}

TEST(LegacyData, Version21GivesCardsKeysInTheirOldOrder) {
  MigratedDb db(20);
  // Seventy cards are more than the 62 keys with one digit, so the list has to cross into keys
  // with two digits: 62 + 8 = 70.
  insert_todo_cards(db.conn, 70);
  run(db.conn,
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage) "
      "VALUES ('idea', 'x', 'inbox', 'c', 'u', 'inbox')");
  migrate(db, db::ALL_MIGRATIONS);

  Rows expected;
  // The digits stand in ASCII order, so a plain byte comparison sorts the keys as intended: a9
  // before aA, aZ before aa, and az before b00.
  const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (char digit : digits) expected.push_back(std::string("a") + digit);
  for (int n = 0; n < 8; ++n) expected.push_back("b0" + std::to_string(n));
  // card00070 had position 0, card00001 position 69.
  EXPECT_EQ(rows(db.conn, "SELECT position FROM items WHERE stage = 'todo' ORDER BY id DESC"),
            expected);
  // An item without an old position gets no key. The helper renders NULL as text, hence the
  // string.
  EXPECT_EQ(rows(db.conn, "SELECT position FROM items WHERE id = 'idea'"), Rows{"NULL"});
}

// One digit gives 62 keys and two digits give 62 * 62 = 3844, together 3906. With 3907 cards the
// last one has no key left, and a constraint stops the step.
TEST(LegacyData, Version21RefusesAStageWithMoreCardsThanTwoDigitKeysHold) {
  MigratedDb db(20);
  insert_todo_cards(db.conn, 3907);
  Status status = db::run_migrations(db.conn, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("CHECK constraint failed"))
      << status.error().message;
  EXPECT_EQ(stored_version(db.conn), 20);
  EXPECT_FALSE(db.conn.in_transaction());
  // Every card still has its integer position, so no part of the conversion survived the failure.
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM items WHERE typeof(position) = 'integer'"),
            3907);
}

// The new counter is the larger of the old counter and the highest seq among the item's images. i1
// has no counter and images 1 and 3, so it gets 3; i2 rises from 2 to 5; i3 stays at 9 although
// its only image is 1; i4 has no image and stays at 4. A counter is never lowered.
TEST(LegacyData, Version23RaisesImageCountersToTheLargestNumberInUse) {
  MigratedDb db(22);
  run(db.conn,
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage) VALUES "
      "('i1', 'x', 'inbox', 'c', 'u', 'inbox'), ('i2', 'x', 'inbox', 'c', 'u', 'inbox'),"
      "('i3', 'x', 'inbox', 'c', 'u', 'inbox'), ('i4', 'x', 'inbox', 'c', 'u', 'inbox');"
      "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
      "('g1', 'i1', 1, x'01', 'image/png', 'c'), ('g2', 'i1', 3, x'01', 'image/png', 'c'),"
      "('g3', 'i2', 5, x'01', 'image/png', 'c'), ('g4', 'i3', 1, x'01', 'image/png', 'c');"
      "INSERT INTO item_image_counter (item_id, last_seq) VALUES "
      "('i2', 2), ('i3', 9), ('i4', 4)");
  migrate(db, 23);
  EXPECT_EQ(rows(db.conn, "SELECT item_id, last_seq FROM item_image_counter ORDER BY item_id"),
            (Rows{"i1|3", "i2|5", "i3|9", "i4|4"}));
}

TEST(LegacyData, Version24NumbersOpsPerOriginAndTheRebuildsKeepTheirRowOrder) {
  const std::string a = "0123456789ABCDEFGHJKMNPQRS";
  const std::string b = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  MigratedDb db(23);
  // Inserted out of HLC order; the row order must survive every rebuild.
  auto op = [&](const std::string& id, int wall, const std::string& device) {
    // The wall part is 13 characters wide, twelve zeros plus one digit, so wall has to stay below
    // 10 for the fixed layout to hold.
    return "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload) VALUES ('" + id +
           "', '000000000000" + std::to_string(wall) + "-00000000-" + device +
           "', 'item', 'x', 'set_field', '{}');";
  };
  // Numbers follow the HLC within each device and not the insert order: A1, A3 and A5 get 1, 2 and
  // 3, while B2 and B4 get 1 and 2.
  run(db.conn, op("A5", 5, a) + op("B2", 2, b) + op("A1", 1, a) + op("B4", 4, b) + op("A3", 3, a));
  migrate(db, db::ALL_MIGRATIONS);
  // The device starts at character 24 of the hlc, after 13 + 1 + 8 + 1 characters. The third
  // column is the result of the comparison, 1 when origin equals that suffix.
  EXPECT_EQ(rows(db.conn,
                 "SELECT op_id, origin_seq, origin = substr(hlc, 24) FROM oplog "
                 "ORDER BY rowid"),
            (Rows{"A5|3|1", "B2|1|1", "A1|1|1", "B4|2|1", "A3|2|1"}));
}

TEST(LegacyData, Version34RestoresBornDeviceFromTheNewestCreateOp) {
  const std::string device = "0123456789ABCDEFGHJKMNPQRS";
  const std::string x = "01XXXXXXXXXXXXXXXXXXXXXXXX";
  const std::string y = "01YYYYYYYYYYYYYYYYYYYYYYYY";
  MigratedDb db(33);
  run(db.conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', '" + device + "')");
  // Rows born before the column existed carry NULL; replay may insert them.
  run(db.conn,
      "BEGIN; INSERT INTO sync_replay_active (flag) VALUES (1);"
      "INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, "
      "born_device) VALUES "
      "('canonical', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('number', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('lowercase', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('not_crockford', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('newest_wins', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('newest_invalid', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('no_op', 'x', 'inbox', 'c', 'u', NULL, NULL, NULL),"
      "('known', 'x', 'inbox', 'c', 'u', NULL, 'inbox', '" +
          device +
          "'),"
          "('sealed', 'x', 'done', 'c', 'u', 'a0', 'done', NULL);"
          "UPDATE items SET sealed_at = 's' WHERE id = 'sealed';"
          "DELETE FROM sync_replay_active; COMMIT;");
  // Each call to create_op raises wall first, so a later call writes a newer op. The same number
  // keeps op_id and origin_seq unique.
  int wall = 0;
  auto create_op = [&](const std::string& item, const std::string& born_device_json) {
    ++wall;
    char hlc[50];
    // Padding to 13 hex digits makes the text order of the stamps follow wall. The result is 13 +
    // 1 + 8 + 1 + 26 = 49 characters, which with the terminator fills the buffer exactly; a longer
    // device would be cut off.
    std::snprintf(hlc, sizeof hlc, "%013x-00000000-%s", static_cast<unsigned>(wall),
                  device.c_str());
    // born_device_json is pasted in as raw JSON, so callers write the quotes of a string
    // themselves. That is what allows a bare number or null.
    run(db.conn, std::string("INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, "
                             "origin_seq) VALUES ('op") +
                     std::to_string(wall) + "', '" + hlc + "', 'item', '" + item +
                     "', 'create', '{\"born_device\":" + born_device_json + "}', " +
                     std::to_string(wall) + ")");
  };
  create_op("canonical", "\"" + x + "\"");
  // The value has the 26 characters of an id but is a JSON number, and only a string is accepted.
  create_op("number", "12345678901234567890123456");
  create_op("lowercase", "\"01xxxxxxxxxxxxxxxxxxxxxxxx\"");
  // Crockford's base 32 leaves out the letter I, so length and upper case alone are not enough.
  create_op("not_crockford", "\"01IIIIIIIIIIIIIIIIIIIIIIII\"");
  create_op("newest_wins", "\"" + x + "\"");
  create_op("newest_wins", "\"" + y + "\"");
  create_op("newest_invalid", "\"" + x + "\"");
  // The newest op decides even when its value is unusable: the valid x of the older op is not used
  // as a fallback, and the item stays NULL.
  create_op("newest_invalid", "null");
  // This item already has a born_device, which the op must not overwrite.
  create_op("known", "\"" + x + "\"");
  // A sealed item is filled in like the others.
  create_op("sealed", "\"" + y + "\"");

  migrate(db, db::ALL_MIGRATIONS);
  EXPECT_EQ(rows(db.conn, "SELECT id, born_device FROM items ORDER BY id"),
            (Rows{
                "canonical|" + x,
                "known|" + device,
                "lowercase|NULL",
                "newest_invalid|NULL",
                "newest_wins|" + y,
                "no_op|NULL",
                "not_crockford|NULL",
                "number|NULL",
                "sealed|" + y,
            }));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM sync_replay_active"), 0);
  // Sealed and unsealed rows were changed, and the trigger that guards the column still has to
  // exist afterwards.
  EXPECT_EQ(query_int(db.conn,
                      "SELECT COUNT(*) FROM sqlite_master "
                      "WHERE name = 'trg_item_born_device_frozen'"),
            1);
}

TEST(LegacyData, Version36KeepsEveryRowAndLeavesNoForeignKeyViolation) {
  const std::string device = "0123456789ABCDEFGHJKMNPQRS";
  MigratedDb db(35);
  run(db.conn,
      "INSERT INTO sync_meta (key, value) VALUES ('device_id', '" + device +
          "');"
          "INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) "
          "VALUES ('tp', 'Topic', 'c', 'u', '#112233', 'a0', NULL);"
          "INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, "
          "priority, position, sealed_at, born_stage, done_at, born_device) VALUES "
          "('idea', 'first', 'inbox', 'c', 'u', NULL, NULL, NULL, NULL, NULL, 'inbox', NULL, '" +
          device +
          "'),"
          "('task', 'work', 'doing', 'c', 'u', NULL, '2026-05-01', 3, 'a0', NULL, 'doing', NULL, "
          "'" +
          device +
          "'),"
          "('done', 'shipped', 'done', 'c', 'u', NULL, NULL, NULL, 'a0', NULL, 'done', NULL, '" +
          device +
          "');"
          "UPDATE items SET sealed_at = 's', done_at = 'd' WHERE id = 'done';"
          "UPDATE items SET content = 'second' WHERE id = 'idea';"
          "INSERT INTO item_topic (item_id, topic_id) VALUES ('idea', 'tp'), ('task', 'tp');"
          "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
          "('01COMMENT00000000000000001', 'task', 'note', '2026-01-01T00:00:00.000Z', '" +
          device +
          "');"
          "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES "
          "('img', 'task', 1, x'0102', 'image/gif', 'c');"
          "INSERT INTO item_image_counter (item_id, last_seq) VALUES ('task', 1);"
          "INSERT INTO item_image_thumb (image_id, spec, data, created_at) "
          "VALUES ('img', 's', x'03', 'c');");
  // The list holds items and topics together with the tables that hang off them, since rebuilding
  // a parent table can lose or orphan child rows.
  const char* const tables[] = {
      "items",      "item_revisions",     "item_topic",       "item_comment",
      "item_image", "item_image_counter", "item_image_thumb", "topics"};
  std::vector<Rows> before;
  for (const char* table : tables) {
    // Selecting all columns in rowid order makes the comparison strict: a lost row, a changed
    // value, a new or moved column, or a different row order would each show up.
    before.push_back(rows(db.conn, std::string("SELECT * FROM ") + table + " ORDER BY rowid"));
  }

  migrate(db, db::ALL_MIGRATIONS);
  for (size_t i = 0; i < std::size(tables); ++i) {
    EXPECT_EQ(rows(db.conn, std::string("SELECT * FROM ") + tables[i] + " ORDER BY rowid"),
              before[i])
        << tables[i];
  }
  EXPECT_TRUE(rows(db.conn, "PRAGMA foreign_key_check").empty());
  // The check above covers the data; this one covers the connection, which must come back
  // enforcing.
  EXPECT_TRUE(fk_enabled(db.conn));
}

}  // namespace
}  // namespace quorvel::testing
