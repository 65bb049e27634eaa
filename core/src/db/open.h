// Opening a space database: the only way the application opens a live space.
// The connection comes back with the settings the rest of the system relies
// on (write-ahead log, foreign keys on, 5-second busy timeout, no SQLite
// mutex: one thread at a time, behind the space's database lock), with the
// schema at LATEST_SCHEMA_VERSION and free pages reclaimed.
#pragma once

#include <string>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::db {

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Opens (creating it with permissions 0600 when missing, since the file will
// hold key material) the database at `path`, which may also be a SQLite URI,
// and brings it to the latest schema. A file newer than this program is
// refused before anything is written to it. On failure the connection is
// closed and the database error (SQLite's, or the runner's own with
// SQLITE_MISUSE) is returned.
Result<Connection> open(const std::string& path);

}  // namespace quorvel::db
