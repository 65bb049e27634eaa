/*
 * Exercises the SQLite wrapper on in-memory databases: binding and reading values, error messages
 * and codes, transactions, and the cache of prepared statements. Each test starts from a
 * connection with one small table, whose text primary key gives an easy way to make a statement
 * fail. Single-value queries return a result around an optional, so "**" unwraps first the success
 * and then the value. The cache tests compare raw statement pointers to tell reuse from a new
 * statement.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

namespace quorvel::db {
namespace {

// Uses EXPECT because googletest's ASSERT macros need a function that returns void. The database
// lives as long as its handle, so it moves out with the returned connection.
Connection memory_db() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  Connection c = std::move(conn).value();
  EXPECT_TRUE(c.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER, b BLOB)").ok());
  return c;
}

TEST(SqliteTest, BindsEveryKindOfValueAndReadsItBack) {
  Connection c = memory_db();
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at "a".
  std::string with_nul("a\0b", 3);
  ASSERT_TRUE(c.execute("INSERT INTO t (k, v, n) VALUES (?1, ?2, ?3)", "x", with_nul, int64_t{-5}).ok());
  ASSERT_TRUE(c.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", "y", Null{}).ok());
  EXPECT_EQ(**c.query_text("SELECT v FROM t WHERE k = ?1", "x"), with_nul);
  EXPECT_EQ(**c.query_int("SELECT n FROM t WHERE k = ?1", "x"), -5);
  // A NULL in an existing row and no row at all both read as a successful result with an empty
  // optional.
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
  // The low byte is the primary code: a trigger's abort is 1811, and 1811 & 0xff is 19,
  // SQLITE_CONSTRAINT. The duplicate key below is compared unmasked, so extended codes must be
  // reported.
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
  // Leaving the scope without commit() has already ended the transaction.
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

TEST(StatementCacheTest, ReusesOneStatementAndLendsAFreshOneWhileItIsInUse) {
  Connection c = memory_db();
  constexpr std::string_view kInsert = "INSERT INTO t (k, n) VALUES (?1, ?2)";
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = c.prepare_cached(kInsert);
    ASSERT_TRUE(stmt.ok());
    first = stmt->raw();
    // While it is lent, the same text gets a statement of its own.
    auto nested = c.prepare_cached(kInsert);
    ASSERT_TRUE(nested.ok());
    EXPECT_NE(nested->raw(), first);
  }
  EXPECT_TRUE(c.execute_cached(kInsert, "a", int64_t{7}).ok());
  // Given back reset and unbound: the next user starts clean.
  {
    auto again = c.prepare_cached(kInsert);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), first);
    // Only ?1 is bound. Had the 7 from the previous run stayed on ?2, row "b" would hold it; the
    // query below expects NULL.
    ASSERT_TRUE(again->bind(1, "b").ok());
    ASSERT_TRUE(again->run().ok());
  }
  EXPECT_FALSE(c.query_int_cached("SELECT n FROM t WHERE k = ?1", "b")->has_value());
  EXPECT_EQ(**c.query_int_cached("SELECT n FROM t WHERE k = ?1", "a"), 7);
  // A failed run gives the statement back too.
  EXPECT_FALSE(c.execute_cached(kInsert, "a", int64_t{3}).ok());
  EXPECT_TRUE(c.execute_cached(kInsert, "c", int64_t{3}).ok());
}

TEST(StatementCacheTest, MovesWithItsConnectionAndOutlivesNoOne) {
  Connection c = memory_db();
  ASSERT_TRUE(c.execute_cached("INSERT INTO t (k) VALUES (?1)", "x").ok());
  Connection moved = std::move(c);
  EXPECT_EQ(**moved.query_int_cached("SELECT count(*) FROM t WHERE k = ?1", "x"), 1);
  // A statement still lent out when its connection closes finalises itself.
  auto lent = moved.prepare_cached("SELECT k FROM t");
  ASSERT_TRUE(lent.ok());
  // Closing is refused while a statement is lent out.
  EXPECT_FALSE(moved.close().ok());
  Statement held = std::move(lent).value();
  // Drops the connection while the statement is still held.
  moved = Connection();
  EXPECT_NE(held.raw(), nullptr);
}

}  // namespace
}  // namespace quorvel::db
