// Opening the relay's SQLite database: the connection settings that make a
// commit durable, the schema version check and the schema itself. The
// tables are described in sqlite_schema.cpp.
//
// No state of its own; the connection it returns belongs to the caller and,
// like every db::Connection, is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::relay::store::sqlite {

// The schema version this relay writes (PRAGMA user_version). A file of a
// larger version is refused; a smaller one would be migrated step by step.
inline constexpr int64_t kSchemaVersion = 1;

// How long a write waits for another connection's lock before it fails.
// Only the relay's own storage thread writes, so this covers an operator's
// sqlite3 shell or a backup reading the file.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens (creating when missing, readable by its owner only) the database at
// `path` in WAL mode with synchronous=FULL and foreign keys on, and creates
// the schema in a new file. Before anything is written it refuses, with a
// sentence and the file untouched: a file whose pages fail quick_check; a
// file of version 0 that already holds tables, or of a version this relay
// does not know that lacks the relay's tables (another program's); a relay
// file of a newer version; a file whose tables, indexes, triggers and
// columns are not those its version has; and a file (or directory) that a
// write rolled back at once shows it cannot write. ":memory:" gives a
// private database (its journal stays in memory).
Result<db::Connection> open_relay_database(const std::string& path);

}  // namespace quorvel::relay::store::sqlite
