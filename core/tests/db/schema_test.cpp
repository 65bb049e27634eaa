// The schema a new database ends with: its tables and their columns in order,
// its indexes, its triggers in creation order (which decides the message
// when several guards refuse), the seed columns, and the op log's table text
// that compaction rebuilds from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/seed_columns.h"
#include "db/db_test_helpers.h"
#include "db/open.h"
#include "epoch/oplog_ddl.h"

namespace quorvel::testing {
namespace {

// Each test gets a new directory and a new database file opened through db::open, so what one test
// inserts or drops does not reach the next.
class FinalSchema : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp keeps googletest from running the test body, so the tests below
  // can use conn without checking it again. The error is read only on that failing path.
  void SetUp() override {
    auto opened = db::open(dir_.file("space.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(opened).value();
  }

  // Declared before conn on purpose of order: members are destroyed in reverse, so the connection
  // goes before the directory that holds its file.
  TempDir dir_;
  db::Connection conn;
};

// Fills the table name into a DDL template and returns a new string; the template itself is only
// viewed. With the name "oplog", "CREATE TABLE {name} (" becomes "CREATE TABLE oplog (", and later
// occurrences of the placeholder are filled in the same way.
std::string replace_name(std::string_view ddl, const std::string& name) {
  std::string text(ddl);
  const std::string placeholder = "{name}";
  // The search goes on behind the inserted name rather than at its start, so the loop ends even
  // for a name that contains the placeholder text.
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + name.size())) {
    text.replace(at, placeholder.size(), name);
  }
  return text;
}

TEST_F(FinalSchema, TablesAndTheirColumnsInOrder) {
  std::vector<std::string> tables;
  // Names are not filtered, so a table SQLite makes for itself, such as sqlite_sequence for an
  // AUTOINCREMENT key, would show up as an extra line and fail the comparison. The sort is by
  // bytes, and '_' comes before 's', which puts item_topic ahead of items.
  for (const std::string& name : rows(conn,
                                      "SELECT name FROM sqlite_master WHERE type = 'table' "
                                      "ORDER BY name")) {
    std::string line = name + ":";
    // table_xinfo also reports generated and hidden columns, which table_info leaves out or hides,
    // and cid is the declared position. A column that is added, dropped or moved therefore changes
    // its table's line.
    for (const std::string& column :
         rows(conn, "SELECT name FROM pragma_table_xinfo('" + name + "') ORDER BY cid")) {
      line += " " + column;
    }
    tables.push_back(line);
  }
  EXPECT_EQ(tables,
            (std::vector<std::string>{
                "board_column: id title kind system position created_at tombstoned_at",
                "device_profile: device_id alias",
                "item_comment: id item_id content created_at born_device",
                "item_image: id item_id seq data mime created_at",
                "item_image_counter: item_id last_seq",
                "item_image_thumb: image_id spec data created_at",
                "item_revisions: revision_id item_id content archived_at",
                "item_topic: item_id topic_id",
                "items: id content stage created_at updated_at archived_at due_on priority "
                "position sealed_at born_stage done_at born_device",
                "oplog: op_id hlc entity entity_id kind payload origin_seq origin",
                "space_profile: key name",
                "sync_board_column_tombstone_apply: column_id op_id from_hlc to_hlc mode",
                "sync_meta: key value",
                "sync_quarantine: origin op_id origin_seq op_blob op_sha256 reason error_stage "
                "relay_from_first relay_from_last validator_ver at",
                "sync_replay_active: flag",
                "topics: id title created_at updated_at color position kind",
            }));
  // Only the two profile registers are tables without row ids.
  EXPECT_EQ(rows(conn,
                 "SELECT name FROM sqlite_master WHERE type = 'table' "
                 "AND sql LIKE '%WITHOUT ROWID%' ORDER BY name"),
            (std::vector<std::string>{"device_profile", "space_profile"}));
}

// Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite builds for PRIMARY
// KEY and UNIQUE constraints. That is why the op log has three entries here but four indexes in
// the rebuild test below.
TEST_F(FinalSchema, NamedIndexes) {
  std::vector<std::string> indexes;
  for (const std::string& row : rows(conn,
                                     "SELECT il.name, m.tbl_name, il.\"unique\", il.partial "
                                     "FROM sqlite_master AS m, pragma_index_list(m.name) AS il "
                                     "WHERE m.type = 'table' AND il.origin = 'c' "
                                     "ORDER BY il.name")) {
    // The row comes back as text with its values joined by '|', so the part before the first bar
    // is the index name: "idx_oplog_hlc|oplog|1|0" gives "idx_oplog_hlc".
    const std::string name = row.substr(0, row.find('|'));
    std::string line = row + ":";
    // Column order is part of what an index can do: stage before created_at serves one stage
    // sorted by time, the other order would not. seqno gives that order.
    for (const std::string& column :
         rows(conn, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
      line += " " + column;
    }
    indexes.push_back(line);
  }
  // name | table | unique | partial: columns
  EXPECT_EQ(indexes, (std::vector<std::string>{
                         "idx_board_column_position|board_column|0|0: position",
                         "idx_item_comment_item|item_comment|0|0: item_id created_at id",
                         "idx_item_revisions_item_id|item_revisions|0|0: item_id revision_id",
                         "idx_item_topic_topic_id|item_topic|0|0: topic_id",
                         "idx_items_stage_created|items|0|0: stage created_at",
                         "idx_items_stage_position|items|0|1: stage position",
                         "idx_items_stage_updated|items|0|0: stage updated_at",
                         "idx_oplog_entity|oplog|0|0: entity entity_id",
                         "idx_oplog_hlc|oplog|1|0: hlc",
                         "idx_oplog_origin_seq|oplog|1|0: origin origin_seq",
                     }));
}

TEST_F(FinalSchema, TriggersInCreationOrder) {
  // sqlite_master keeps creation order in its row ids; SQLite runs the
  // triggers of one event last created first.
  auto triggers_of = [&](const std::string& table) {
    // For a trigger, tbl_name is the table it is attached to. The vectors are compared element by
    // element, so the right names in another order fail as well.
    return rows(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" +
                          table + "' ORDER BY rowid");
  };
  EXPECT_EQ(triggers_of("items"), (std::vector<std::string>{
                                      "trg_item_archive_on_edit",
                                      "trg_item_no_insert_sealed",
                                      "trg_item_born_stage_required",
                                      "trg_item_born_stage_frozen",
                                      "trg_item_no_delete_live_organized",
                                      "trg_item_seal_only_done",
                                      "trg_item_sealed_frozen",
                                      "trg_item_sealed_no_delete",
                                      "trg_item_no_insert_done_at",
                                      "trg_item_born_device_required",
                                      "trg_item_born_device_frozen",
                                      "trg_item_stage_kind_coupling_insert",
                                      "trg_item_stage_kind_coupling_update",
                                  }));
  EXPECT_EQ(triggers_of("board_column"), (std::vector<std::string>{
                                             "trg_board_column_no_tombstone_nonempty",
                                             "trg_board_column_system_no_tombstone",
                                             "trg_board_column_birth_immutable",
                                             "trg_board_column_tombstone_reject",
                                             "trg_board_column_tombstone_consume",
                                             "trg_board_column_no_delete",
                                         }));
  EXPECT_EQ(triggers_of("item_revisions"),
            (std::vector<std::string>{"trg_item_revision_immutable"}));
  EXPECT_EQ(
      triggers_of("item_comment"),
      (std::vector<std::string>{"trg_comment_born_device_required", "trg_comment_immutable"}));
  EXPECT_EQ(triggers_of("item_image"), (std::vector<std::string>{"trg_item_image_immutable"}));
  EXPECT_EQ(triggers_of("oplog"),
            (std::vector<std::string>{"trg_oplog_immutable", "trg_oplog_no_delete"}));
  EXPECT_EQ(triggers_of("sync_meta"), (std::vector<std::string>{
                                          "trg_sync_meta_device_id_frozen",
                                          "trg_sync_meta_device_id_no_delete",
                                      }));
  // The lists above add up to this total: 13 + 6 + 1 + 2 + 1 + 2 + 2 = 27. A trigger on a table
  // not asked about above would raise the count, so a new trigger needs both its list and this
  // number changed.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 27);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'view'"), 0);
}

// The expected rows keep the order of SEED_COLUMNS while the query sorts by position, so the
// constant must itself be in ascending position order. Each line ends in NULL because a seed
// starts without a tombstone.
TEST_F(FinalSchema, SeedColumnsAreTheProgramConstantAndNoOpNamesThem) {
  std::vector<std::string> expected;
  for (const board::SeedColumn& seed : board::SEED_COLUMNS) {
    expected.push_back(std::string(seed.id) + "|" + std::string(seed.title) + "|" +
                       std::string(seed.kind) + "|" + (seed.system ? "1" : "0") + "|" +
                       std::string(seed.position) + "|" + std::string(seed.created_at) + "|NULL");
  }
  EXPECT_EQ(rows(conn,
                 "SELECT id, title, kind, system, position, created_at, tombstoned_at "
                 "FROM board_column ORDER BY position"),
            expected);
  // The seeds are put in place without ops, so the log of a new database is empty.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST_F(FinalSchema, OpLogTableTextIsTheCanonicalStatement) {
  // The template must begin with exactly this text, since the placeholder has to stand where the
  // table name goes.
  EXPECT_TRUE(epoch::OPLOG_TABLE_DDL.starts_with("CREATE TABLE {name} ("));
  // Pinned: the stored text of every existing database must keep matching.
  EXPECT_EQ(epoch::OPLOG_TABLE_DDL.size(), 2038u);
  // SQLite keeps the statement's text from the table name on as it was written, so spaces and line
  // breaks inside it count in this comparison as much as the columns do.
  EXPECT_EQ(rows(conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'oplog'"),
            std::vector<std::string>{replace_name(epoch::OPLOG_TABLE_DDL, "oplog")});
}

// Compaction drops the op log and builds it again from the canonical texts,
// then gives the device a new id past the freeze trigger, and refuses to
// commit unless the stored schema is what it was. Its texts are written out
// here on their own, not taken from the migrations.
TEST_F(FinalSchema, CompactionsRebuildReproducesTheStoredSchemaExactly) {
  // The device-id trigger sits on sync_meta, so it has to be asked for by name. Sorting by type
  // and name keeps the comparison independent of row ids, which change when an object is dropped
  // and created again.
  const std::string schema_of_rebuilt_objects =
      "SELECT type, name, tbl_name, sql FROM sqlite_master "
      "WHERE tbl_name = 'oplog' OR name = 'trg_sync_meta_device_id_frozen' ORDER BY type, name";
  const std::vector<std::string> before = rows(conn, schema_of_rebuilt_objects);
  // The table, its key's index, three indexes, two triggers, the device-id trigger.
  ASSERT_EQ(before.size(), 8u);

  // SQLite's schema changes are transactional, so the whole rebuild can be tried here, read back
  // on the same connection and undone at the end.
  run(conn, "BEGIN IMMEDIATE");
  // Dropping the table takes its indexes and triggers along, so these need no DROP of their own.
  // It does not fire the delete trigger, which is why the guard against deleting ops does not stop
  // it.
  run(conn, "DROP TABLE oplog");
  run(conn, replace_name(epoch::OPLOG_TABLE_DDL, "oplog"));
  run(conn, "CREATE UNIQUE INDEX idx_oplog_hlc ON oplog (hlc)");
  run(conn, "CREATE INDEX idx_oplog_entity ON oplog (entity, entity_id)");
  run(conn, "CREATE UNIQUE INDEX idx_oplog_origin_seq ON oplog (origin, origin_seq)");
  // The line breaks, the four-space indent and the message are part of the stored text; changing
  // one of them makes the final comparison fail even though the trigger would act the same.
  run(conn,
      "CREATE TRIGGER trg_oplog_immutable\nBEFORE UPDATE ON oplog\nFOR EACH ROW\nBEGIN\n"
      "    SELECT RAISE(ABORT, 'op 是史实,不可改写');\nEND");
  run(conn,
      "CREATE TRIGGER trg_oplog_no_delete\nBEFORE DELETE ON oplog\nFOR EACH ROW\nBEGIN\n"
      "    SELECT RAISE(ABORT, 'op 是史实,不可删除');\nEND");
  // sync_meta stays, so its trigger survives the drop above and must be removed explicitly;
  // creating it while the old one exists would fail on the name.
  run(conn, "DROP TRIGGER trg_sync_meta_device_id_frozen");
  run(conn,
      "CREATE TRIGGER trg_sync_meta_device_id_frozen\nBEFORE UPDATE ON sync_meta\nFOR EACH ROW\n"
      "WHEN OLD.key = 'device_id'\nBEGIN\n    SELECT RAISE(ABORT, '设备身份不可改写');\nEND");
  EXPECT_EQ(rows(conn, schema_of_rebuilt_objects), before);
  // A sound database answers integrity_check with the single row "ok"; problems come back as other
  // rows.
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  run(conn, "ROLLBACK");
}

}  // namespace
}  // namespace quorvel::testing
