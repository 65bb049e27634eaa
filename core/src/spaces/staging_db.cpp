/*
 * Opens a staging database and applies its connection settings in two separate steps. SQLite keeps
 * both settings per connection, so configure has to follow each open.
 */
#include "spaces/staging_db.h"

#include "db/open.h"

namespace quorvel::spaces::staging {

Result<db::Connection> open(const std::filesystem::path& path) {
  return db::Connection::open(path.string(),
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
}

Status configure(db::Connection& conn) {
  if (int rc = sqlite3_busy_timeout(conn.raw(), db::BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
    return db::error_from(conn.raw(), rc);
  }
  return conn.exec("PRAGMA foreign_keys = ON");
}

}  // namespace quorvel::spaces::staging
