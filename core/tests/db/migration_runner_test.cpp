// The migration runner's refusals and its guarantees about what a failed
// migration leaves behind: the version, the foreign-key setting and the
// open transaction. Custom migration lists reach the refusals that the
// built-in texts never trigger.
#include "db/migration_runner.h"

#include <gtest/gtest.h>

#include <vector>

#include "db/db_test_helpers.h"
#include "db/migrations.h"

namespace quorvel::testing {
namespace {

using db::ForeignKeys;
using db::Migration;

// Each test places a database just below the migration it is about, provokes a refusal or a
// failure, and then looks at what is left: the stored version, the foreign-key setting, the open
// transaction and the tables. db::run_migrations applies the built-in list, while
// db::run_migrations_from takes a list written in the test, here with a single entry for the next
// version. The starting version also picks the code path, since texts before 29 manage their own
// transaction and later bodies run inside the runner's. The marker table is the trace of a body:
// if it exists, the body took effect. The lookup goes by name alone, so it finds triggers as well
// as tables.
bool table_exists(db::Connection& conn, const std::string& name) {
  return query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + name + "'") == 1;
}

// Version 28 makes 29 the next step, the first whose body the runner wraps in its own transaction.
TEST(MigrationRunner, EnforcedMigrationRefusesAConnectionWithForeignKeysOff) {
  MigratedDb db(28);
  run(db.conn, "PRAGMA foreign_keys = OFF");

  Status status = db::run_migrations(db.conn, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "迁移 0029 声明 Enforced,但这条连接上 foreign_keys 是关的——调用方必须先开外键再跑迁移");
  EXPECT_EQ(status.error().sqlite_code, SQLITE_MISUSE);
  EXPECT_EQ(stored_version(db.conn), 28);
  // The runner refuses and does not repair: the setting stays off, as the caller left it.
  EXPECT_FALSE(fk_enabled(db.conn));
}

// The foreign-key requirement belongs to a pending migration. At 37 none is pending, so the same
// setting that is refused at 28 does no harm here.
TEST(MigrationRunner, NothingToDoSucceedsEvenWithForeignKeysOff) {
  MigratedDb db(37);
  run(db.conn, "PRAGMA foreign_keys = OFF");
  EXPECT_TRUE(db::run_migrations(db.conn, db::ALL_MIGRATIONS));
  EXPECT_EQ(stored_version(db.conn), 37);
}

TEST(MigrationRunner, DisabledDuringBodyRefusesToStartInsideATransaction) {
  MigratedDb db(35);
  // SQLite ignores a change of foreign_keys inside a transaction, so the body would run with
  // enforcement still on. The runner therefore has to notice the transaction before it starts.
  run(db.conn, "BEGIN");

  Status status = db::run_migrations(db.conn, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "迁移 0036 声明 DisabledDuringBody,但进来时连接已在事务中——事务内 PRAGMA "
            "foreign_keys 是静默 no-op,拒绝在这种状态下开跑");
  EXPECT_TRUE(db.conn.in_transaction());  // the caller's transaction is the caller's
  run(db.conn, "ROLLBACK");
  EXPECT_TRUE(fk_enabled(db.conn));
  EXPECT_EQ(stored_version(db.conn), 35);
}

// Version 5 is on the older path, where the flag would have no effect. The refusal comes before
// the text runs, so no marker table appears.
TEST(MigrationRunner, FirstFormRefusesADisabledDuringBodyDeclaration) {
  MigratedDb db(4);
  const std::vector<Migration> list = {
      {5, ForeignKeys::DisabledDuringBody, "CREATE TABLE marker (x);"}};

  Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "迁移 0005 声明了 DisabledDuringBody,但 v29 以前的老路径不消费外键声明位"
            "(事务在 SQL 文件自己手里)——这条声明只会被静默忽略");
  EXPECT_EQ(stored_version(db.conn), 4);
  EXPECT_FALSE(table_exists(db.conn, "marker"));
}

// A body may not take the transaction or the version away from the runner.
TEST(MigrationRunner, RunnerOwnedBodyIsDeniedTransactionControlAttachSavepointsAndUserVersion) {
  // The last three entries differ in case, use a schema prefix or only read the value, so the ban
  // covers every spelling and also reads. No database called other is attached for the DETACH, yet
  // the error is still the authorizer's, because the statement is refused before it runs.
  const char* const forbidden[] = {
      "COMMIT;",
      "BEGIN;",
      "ROLLBACK;",
      "SAVEPOINT inner_step;",
      "SAVEPOINT inner_step; RELEASE inner_step;",
      "ATTACH DATABASE ':memory:' AS other;",
      "DETACH DATABASE other;",
      "PRAGMA USER_VERSION = 99;",
      "PRAGMA main.user_version;",
      "PRAGMA User_Version;",
  };
  for (const char* statement : forbidden) {
    SCOPED_TRACE(statement);
    MigratedDb db(28);
    // The table is created ahead of the forbidden statement so that there is something to undo;
    // its absence afterwards shows the rollback.
    const std::string body = std::string("CREATE TABLE marker (x);\n") + statement;
    const std::vector<Migration> list = {{29, ForeignKeys::Enforced, body}};

    Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
    ASSERT_FALSE(status);
    // SQLite returns this code when an authorizer callback denies a statement.
    EXPECT_EQ(status.error().sqlite_code, SQLITE_AUTH);
    EXPECT_EQ(stored_version(db.conn), 28);
    EXPECT_FALSE(table_exists(db.conn, "marker"));
    EXPECT_FALSE(db.conn.in_transaction());
  }
}

// The BEGIN of a trigger body is not a transaction BEGIN, and table_info is not user_version. A
// filter that searched the text for words would reject the first of these.
TEST(MigrationRunner, TriggerBodiesAndOtherPragmasPassTheAuthorizer) {
  MigratedDb db(28);
  const std::vector<Migration> list = {
      {29, ForeignKeys::Enforced,
       "CREATE TABLE marker (x);\n"
       "CREATE TRIGGER marker_guard BEFORE INSERT ON marker BEGIN SELECT 1; END;\n"
       "PRAGMA table_info(marker);"}};
  Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(stored_version(db.conn), 29);
  EXPECT_TRUE(table_exists(db.conn, "marker_guard"));
  // The authorizer is gone once the body has run.
  EXPECT_TRUE(db.conn.exec("SAVEPOINT after; RELEASE after;"));
}

TEST(MigrationRunner, FailedDisabledDuringBodyRollsBackAndRestoresForeignKeys) {
  MigratedDb db(35);
  const std::vector<Migration> list = {
      {36, ForeignKeys::DisabledDuringBody, "CREATE TABLE marker (x); SELECT no_such_function();"}};

  Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "no such function: no_such_function");
  EXPECT_TRUE(fk_enabled(db.conn));
  EXPECT_EQ(stored_version(db.conn), 35);
  EXPECT_FALSE(table_exists(db.conn, "marker"));
  EXPECT_FALSE(db.conn.in_transaction());
}

// The setting is restored to what it was and not simply switched on. A caller that had it off gets
// it back off, even after a success.
TEST(MigrationRunner, DisabledDuringBodyPutsBackTheSettingItFound) {
  MigratedDb db(35);
  run(db.conn, "PRAGMA foreign_keys = OFF");
  const std::vector<Migration> list = {
      {36, ForeignKeys::DisabledDuringBody, "CREATE TABLE marker (x);"}};

  Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(fk_enabled(db.conn));
  EXPECT_EQ(stored_version(db.conn), 36);
}

// With enforcement off, the insert of a link without parents succeeds. The check after the body
// finds it, and the row, the version and the setting all go back.
TEST(MigrationRunner, ForeignKeyViolationLeftByABodyRollsItBack) {
  MigratedDb db(35);
  const std::vector<Migration> list = {
      {36, ForeignKeys::DisabledDuringBody,
       "INSERT INTO item_topic (item_id, topic_id) VALUES ('no-item', 'no-topic');"}};

  Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "迁移 0036 留下外键违例(表 item_topic),已回滚");
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM item_topic"), 0);
  EXPECT_EQ(stored_version(db.conn), 35);
  EXPECT_TRUE(fk_enabled(db.conn));
}

TEST(MigrationRunner, FailedFirstFormTextLeavesNoHalfAppliedTransactionBehind) {
  MigratedDb db(2);
  const std::vector<Migration> list = {
      {3, ForeignKeys::Enforced,
       "PRAGMA foreign_keys = OFF;\nBEGIN;\nCREATE TABLE marker (x);\n"
       "SELECT no_such_function();\nCOMMIT;\nPRAGMA foreign_keys = ON;"}};

  Status status = db::run_migrations_from(db.conn, list, db::ALL_MIGRATIONS);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "no such function: no_such_function");
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_TRUE(fk_enabled(db.conn));
  EXPECT_EQ(stored_version(db.conn), 2);
  // Were the text's transaction still open, this would commit half of it.
  run(db.conn, "CREATE TABLE later (x)");
  EXPECT_FALSE(table_exists(db.conn, "marker"));
}

// The second call continues at 21 from the version stored in the file. board_column does not exist
// at 20 and holds its six seed rows at the end, so the later steps did run.
TEST(MigrationRunner, StopsAtTheTargetAndResumesFromTheStoredVersion) {
  MigratedDb db(0);
  ASSERT_TRUE(db::run_migrations(db.conn, 20));
  EXPECT_EQ(stored_version(db.conn), 20);
  EXPECT_FALSE(table_exists(db.conn, "board_column"));
  ASSERT_TRUE(db::run_migrations(db.conn, db::ALL_MIGRATIONS));
  EXPECT_EQ(stored_version(db.conn), 37);
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM board_column"), 6);
}

}  // namespace
}  // namespace quorvel::testing
