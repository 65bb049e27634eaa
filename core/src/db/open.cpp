#include "db/open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/migration_runner.h"
#include "db/migrations.h"
#include "db/reclaim.h"
#include "db/runner_errors.h"

namespace quorvel::db {

namespace {

// SQLite would create a missing file with the process umask (often 0644);
// creating it first, exclusively, makes it private from the start. The
// -wal and -shm files that SQLite creates take the database file's mode.
// An existing file is left alone, and any other failure is left for SQLite
// to report with its own error.
void create_private_file_if_missing(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);  // independent of the umask
  ::close(fd);
}

}  // namespace

Result<Connection> open(const std::string& path) {
  create_private_file_if_missing(path);
  QV_ASSIGN(Connection conn,
            Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));

  if (int rc = sqlite3_busy_timeout(conn.raw(), BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
    return error_from(conn.raw(), rc);
  }

  // Checked before the journal mode changes, so a newer file stays untouched.
  QV_ASSIGN(int64_t version, read_user_version(conn));
  if (version > LATEST_SCHEMA_VERSION) return newer_schema_error(version);

  QV_ASSIGN(auto journal_mode, conn.query_text("PRAGMA journal_mode = WAL"));
  if (journal_mode != "wal") {
    return misuse_error(
        fmt::format("SQLite refused WAL mode (journal_mode={})", journal_mode.value_or("")));
  }

  QV_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  // Reads go through a memory map of the file. An image served to a peer a
  // chunk at a time is reached, chunk after chunk, by walking its chain of
  // overflow pages from the start; through the map each step is a lookup,
  // through reads a system call per page, which made serving a 32 MiB image
  // cost more than twice what storing it does.
  QV_TRY(conn.exec("PRAGMA mmap_size = 268435456"));
  QV_TRY(run_migrations(conn, ALL_MIGRATIONS));
  reclaim_free_pages(conn);
  return conn;
}

}  // namespace quorvel::db
