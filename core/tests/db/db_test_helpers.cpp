/*
 * Opens a temporary on-disk database, migrated as far as a test asks, and wraps the connection's
 * calls for use in tests. A failed call is thrown as std::runtime_error, in most helpers with the
 * SQL that caused it, so callers get plain values back.
 */
#include "db/db_test_helpers.h"

#include <stdexcept>

#include "db/migrations.h"

namespace quorvel::testing {

// Version 0 runs no migration and leaves the schema empty.
MigratedDb::MigratedDb(int64_t version) : path(dir.file("space.sqlite3")) {
  auto opened = db::Connection::open(path.string());
  if (!opened) throw std::runtime_error("open: " + opened.error().message);
  conn = std::move(opened).value();
  // Durability is not under test; skipping fsync keeps fixtures fast.
  run(conn, "PRAGMA synchronous = OFF");
  // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
  // right after opening.
  run(conn, "PRAGMA foreign_keys = ON");
  if (version > 0) {
    Status migrated = db::run_migrations(conn, version);
    if (!migrated) throw std::runtime_error("migrate: " + migrated.error().message);
  }
}

void run(db::Connection& conn, const std::string& sql) {
  Status status = conn.exec(sql);
  if (!status) throw std::runtime_error(sql + "\n-> " + status.error().message);
}

// Each row becomes one string with its columns joined by '|'. NULL is spelled out to differ from
// empty text: 1, NULL and '' give "1|NULL|".
std::vector<std::string> rows(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(sql + "\n-> " + stmt.error().message);
  std::vector<std::string> out;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) throw std::runtime_error(sql + "\n-> " + has_row.error().message);
    if (!*has_row) return out;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += '|';
      line += stmt->column_is_null(c) ? "NULL" : stmt->column_text(c);
    }
    out.push_back(std::move(line));
  }
}

int64_t query_int(db::Connection& conn, const std::string& sql) {
  auto value = conn.query_int(sql);
  if (!value) throw std::runtime_error(sql + "\n-> " + value.error().message);
  // The query can succeed and still give no value, which is a second failure with its own message.
  if (!*value) throw std::runtime_error(sql + "\n-> no value");
  return **value;
}

int64_t stored_version(db::Connection& conn) { return query_int(conn, "PRAGMA user_version"); }

bool fk_enabled(db::Connection& conn) { return query_int(conn, "PRAGMA foreign_keys") != 0; }

}  // namespace quorvel::testing
