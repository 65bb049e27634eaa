// Small helpers for the storage tests: a database file migrated to a chosen
// version (the fixture of every legacy-data test), and reads that turn rows
// into texts so that expectations are one comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

// A fresh file in its own temporary directory, opened with foreign keys on
// (as db::open would) and migrated with db::run_migrations up to `version`
// (0: empty). The journal mode is SQLite's default, as in a staging build.
struct MigratedDb {
  explicit MigratedDb(int64_t version);

  TempDir dir;
  std::filesystem::path path;
  db::Connection conn;
};

// Runs SQL that must succeed; throws with the SQL and the error otherwise,
// so that a broken fixture stops the test at the line that built it.
void run(db::Connection& conn, const std::string& sql);

// Every row of the query, each column as text ("NULL" for NULL) joined by
// '|'.
std::vector<std::string> rows(db::Connection& conn, const std::string& sql);

// The first column of the first row as an integer; throws when there is none.
int64_t query_int(db::Connection& conn, const std::string& sql);

int64_t stored_version(db::Connection& conn);
bool fk_enabled(db::Connection& conn);

}  // namespace quorvel::testing
