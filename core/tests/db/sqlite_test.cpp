#include "db/sqlite.h"

#include <gtest/gtest.h>

namespace quorvel::db {
namespace {

Connection memory_db() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  Connection c = std::move(conn).value();
  EXPECT_TRUE(c.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER, b BLOB)").ok());
  return c;
}

TEST(SqliteTest, BindsEveryKindOfValueAndReadsItBack) {
  Connection c = memory_db();
  std::string with_nul("a\0b", 3);
  ASSERT_TRUE(c.execute("INSERT INTO t (k, v, n) VALUES (?1, ?2, ?3)", "x", with_nul, int64_t{-5}).ok());
  ASSERT_TRUE(c.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", "y", Null{}).ok());
  EXPECT_EQ(**c.query_text("SELECT v FROM t WHERE k = ?1", "x"), with_nul);
  EXPECT_EQ(**c.query_int("SELECT n FROM t WHERE k = ?1", "x"), -5);
  EXPECT_FALSE(c.query_text("SELECT v FROM t WHERE k = ?1", "y")->has_value());
  EXPECT_FALSE(c.query_text("SELECT v FROM t WHERE k = ?1", "nobody")->has_value());

  auto stmt = c.prepare("UPDATE t SET b = ?1 WHERE k = 'y'");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_blob(1, "", 0).ok());
  ASSERT_TRUE(stmt->run().ok());
  // An empty blob stays a blob, never NULL.
  EXPECT_EQ(**c.query_text("SELECT typeof(b) FROM t WHERE k = 'y'"), "blob");
}

TEST(SqliteTest, KeepsSqlitesOwnMessageAndCode) {
  Connection c = memory_db();
  ASSERT_TRUE(c.exec("CREATE TRIGGER no_z BEFORE INSERT ON t WHEN NEW.k = 'z' "
                     "BEGIN SELECT RAISE(ABORT, '不许 z'); END").ok());
  auto r = c.execute("INSERT INTO t (k) VALUES ('z')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "不许 z");
  EXPECT_EQ(r.error().sqlite_code & 0xff, SQLITE_CONSTRAINT);

  auto dup = c.execute("INSERT INTO t (k) VALUES ('a'), ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);

  EXPECT_FALSE(c.prepare("SELEC nonsense").ok());
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection c = memory_db();
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t (k) VALUES ('gone')").ok());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(**c.query_int("SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t (k) VALUES ('kept')").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(**c.query_int("SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace quorvel::db
