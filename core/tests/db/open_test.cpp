// db::open: the settings it leaves, the files it creates, and the refusals
// that must leave a file exactly as it was.
#include "db/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "db/db_test_helpers.h"
#include "db/migration_runner.h"
#include "db/migrations.h"

namespace quorvel::testing {
namespace {

// Most tests open a path in a temporary directory through db::open and inspect either the returned
// connection or the file on disk. Where a file must exist beforehand, an inner block creates it
// and closes its connection before db::open sees it. Refusals are checked twice: by the error they
// return and by comparing the file's bytes before and after. The version texts and numbers here
// are written out as 37 and 38, so they have to move together when a migration is added.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed stat gives 0, which cannot match the expected 0600. The mask keeps the nine permission
// bits and drops the file type.
mode_t permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

const char* const kNewerText = "库版本 v38 比本程序(v37)新——请安装新版青札,不支持降级打开";

TEST(DbOpen, NewFileEndsAtLatestVersionWithItsSettingsAndOnlyTheSeedRows) {
  TempDir dir;
  auto opened = db::open(dir.file("space.sqlite3").string());
  ASSERT_TRUE(opened) << opened.error().message;
  db::Connection& conn = *opened;

  EXPECT_EQ(stored_version(conn), 37);
  // SQLite answers with the single row "ok" when it finds no damage.
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(rows(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_TRUE(fk_enabled(conn));
  // The value is in milliseconds, so a locked database is retried for up to five seconds.
  EXPECT_EQ(query_int(conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_FALSE(conn.in_transaction());

  // Nothing but the six seed columns: no op, no sync_meta row, no item.
  for (const std::string& table :
       rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    int64_t count = query_int(conn, "SELECT COUNT(*) FROM \"" + table + "\"");
    EXPECT_EQ(count, table == "board_column" ? 6 : 0) << table;
  }
}

TEST(DbOpen, CreatesTheFileAndItsWriteAheadLogPrivate) {
  TempDir dir;
  const auto path = dir.file("space.sqlite3");
  // The mask belongs to the whole process, so it is put back straight after the open and before an
  // assertion can leave the test. With 022 a file requested as 0666 becomes 0644, which would
  // expose a missing restriction.
  mode_t old_mask = ::umask(022);  // the usual default, which would give 0644
  auto opened = db::open(path.string());
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error().message;

  EXPECT_EQ(permission_bits(path), 0600u);
  const auto wal = dir.file("space.sqlite3-wal");
  // SQLite normally deletes the log when the last connection closes, so this check depends on
  // opened still being alive.
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_EQ(permission_bits(wal), 0600u);
}

TEST(DbOpen, ReopeningALatestFileRunsNoMigration) {
  TempDir dir;
  const std::string path = dir.file("space.sqlite3").string();
  int64_t schema_cookie = 0;
  {
    auto first = db::open(path);
    ASSERT_TRUE(first) << first.error().message;
    // SQLite raises this counter with each schema change and stores it in the file, so it can be
    // compared across connections.
    schema_cookie = query_int(*first, "PRAGMA schema_version");
  }
  auto second = db::open(path);
  ASSERT_TRUE(second) << second.error().message;
  // Any migration would have changed the schema and with it the cookie.
  EXPECT_EQ(query_int(*second, "PRAGMA schema_version"), schema_cookie);
  EXPECT_EQ(stored_version(*second), 37);
}

TEST(DbOpen, ReclaimsFreePagesAndReportsItOnStandardError) {
  TempDir dir;
  const std::string path = dir.file("space.sqlite3").string();
  {
    auto first = db::open(path);
    ASSERT_TRUE(first) << first.error().message;
    const std::string device = "0123456789ABCDEFGHJKMNPQRS";
    // Each of the 20 rows holds 524288 zero bytes as hex, 1048576 characters, so about 20 MiB is
    // written. Deleting the rows leaves their pages in the file as free pages for the second open
    // to reclaim.
    run(*first,
        "INSERT INTO sync_meta (key, value) VALUES ('device_id', '" + device +
            "');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
            "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, "
            "born_device) SELECT 'i' || i, hex(zeroblob(524288)), 'inbox', 't', 't', 'inbox', '" +
            device +
            "' FROM n;"
            "DELETE FROM items;");
  }
  std::ostringstream captured;
  std::streambuf* original = std::cerr.rdbuf(captured.rdbuf());
  auto second = db::open(path);
  // The original buffer goes back before the assertion: a failure there returns from the test and
  // destroys captured while std::cerr would still point into it.
  std::cerr.rdbuf(original);
  ASSERT_TRUE(second) << second.error().message;

  EXPECT_TRUE(captured.str().starts_with("INFO 开库回收空页:")) << captured.str();
  EXPECT_EQ(query_int(*second, "PRAGMA freelist_count"), 0);
}

TEST(DbOpen, RefusesANewerFileAndLeavesItByteForByte) {
  TempDir dir;
  const auto path = dir.file("space.sqlite3");
  {
    // Opening through db::Connection skips the migrations and settings of db::open, so the file
    // has nothing in it but this table and a version one above the newest known.
    auto plain = db::Connection::open(path.string());
    ASSERT_TRUE(plain);
    run(*plain, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 38");
  }
  const std::string before = file_bytes(path);

  auto opened = db::open(path.string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, kNewerText);
  EXPECT_EQ(opened.error().sqlite_code, SQLITE_MISUSE);

  // Switching to WAL mode rewrites bytes in the file header, so equal bytes and the absent log
  // show that the version is checked before the journal mode is changed.
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("space.sqlite3-wal")));
}

// A caller that migrates a connection directly gets the same refusal with the same text, and the
// stored version is not lowered to 37.
TEST(DbOpen, RunMigrationsRefusesANewerFileToo) {
  MigratedDb db(0);
  run(db.conn, "PRAGMA user_version = 38");
  Status status = db::run_migrations(db.conn, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, kNewerText);
  EXPECT_EQ(stored_version(db.conn), 38);
}

TEST(DbOpen, RefusesADatabaseThatCannotUseAWriteAheadLog) {
  // An in-memory database reports journal mode "memory" for any request.
  auto opened = db::open(":memory:");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "SQLite refused WAL mode (journal_mode=memory)");
}

TEST(DbOpen, ReportsSQLitesErrorForAPathThatCannotBeCreated) {
  TempDir dir;
  // SQLite creates a missing file but not a missing directory.
  auto opened = db::open(dir.file("missing-dir/space.sqlite3").string());
  ASSERT_FALSE(opened);
  // The low byte is the primary result code. An extended code such as 526 is 14 + 2 * 256, and the
  // mask brings it back to 14, SQLITE_CANTOPEN.
  EXPECT_EQ(opened.error().sqlite_code & 0xff, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace quorvel::testing
