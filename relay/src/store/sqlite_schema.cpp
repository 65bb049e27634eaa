#include "store/sqlite_schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace quorvel::relay::store::sqlite {

namespace {

// Version 1 of the relay database. The file format: once a version has
// shipped, never edit its text; a change is a new step below that brings a
// file of the version before up to the new one.
//
// accounts: one row per account; `revision` is the roster revision.
// devices: every device ever registered, revoked ones included, so that an
//   id is never given out twice. `seq` records the registration order the
//   roster lists devices in (devices are never deleted).
// mail: one row per waiting message and recipient. AUTOINCREMENT keeps ids
//   rising even after the newest rows are deleted, which the delivery
//   cursor (mail_after's `after_id`) relies on. `bytes` is the blob's length,
//   kept in a column before the blob so that counting never reads the blob.
// mailbox_bytes: the waiting bytes per device, kept by the two triggers in
//   the same transaction as the rows, so the quota check is one lookup.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE accounts (
  id         TEXT PRIMARY KEY NOT NULL,
  revision   INTEGER NOT NULL CHECK (revision >= 1),
  created_ms INTEGER NOT NULL
) STRICT;

CREATE TABLE devices (
  seq           INTEGER PRIMARY KEY AUTOINCREMENT,
  id            TEXT NOT NULL UNIQUE,
  account       TEXT NOT NULL REFERENCES accounts (id),
  pubkey        BLOB NOT NULL,
  admin         INTEGER NOT NULL CHECK (admin IN (0, 1)),
  registered_ms INTEGER NOT NULL,
  revoked_ms    INTEGER
) STRICT;
CREATE INDEX devices_by_account ON devices (account, seq);

CREATE TABLE mail (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  device      TEXT NOT NULL,
  from_device TEXT NOT NULL,
  to_text     TEXT NOT NULL,
  stored_ms   INTEGER NOT NULL,
  bytes       INTEGER NOT NULL CHECK (bytes = length(blob)),
  blob        BLOB NOT NULL
) STRICT;
CREATE INDEX mail_by_device ON mail (device, id);
CREATE INDEX mail_by_age ON mail (stored_ms);

CREATE TABLE mailbox_bytes (
  device TEXT PRIMARY KEY NOT NULL,
  bytes  INTEGER NOT NULL CHECK (bytes >= 0)
) STRICT, WITHOUT ROWID;

CREATE TRIGGER mail_counted AFTER INSERT ON mail BEGIN
  INSERT INTO mailbox_bytes (device, bytes) VALUES (NEW.device, NEW.bytes)
    ON CONFLICT (device) DO UPDATE SET bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER mail_uncounted AFTER DELETE ON mail BEGIN
  UPDATE mailbox_bytes SET bytes = bytes - OLD.bytes WHERE device = OLD.device;
END;
)sql";

struct SchemaStep {
  int64_t to_version;
  std::string_view sql;
};

// From an empty file (version 0) up to kSchemaVersion, in order.
constexpr SchemaStep kSteps[] = {
    {1, kVersion1},
};
static_assert(std::size(kSteps) > 0 && kSteps[std::size(kSteps) - 1].to_version == kSchemaVersion);

// SQLite would create a missing file with the process umask (often 0644);
// creating it first, exclusively, makes it private from the start. The
// -wal and -shm files take the database file's mode. An existing file is
// left alone, and any other failure is left for SQLite to report.
void create_private_file_if_missing(const std::string& path) {
  if (path.empty() || path == ":memory:") return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);  // independent of the umask
  ::close(fd);
}

Result<int64_t> read_user_version(db::Connection& conn) {
  QV_ASSIGN(std::optional<int64_t> version, conn.query_int("PRAGMA user_version"));
  return version.value_or(0);
}

// The checks before anything is written to the file. Each failure is a
// whole sentence naming the file, and the relay does not start.

// Reads every page once (PRAGMA quick_check: the b-trees, their order and
// their free lists, without the cost of matching every index to its
// table): a file whose pages are damaged would otherwise fail request by
// request.
Status check_pages(db::Connection& conn, const std::string& path) {
  auto checked = [&]() -> Result<std::string> {
    QV_ASSIGN(db::Statement stmt, conn.prepare("PRAGMA quick_check(1)"));
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::string("no answer");
    QV_ASSIGN(std::string first, stmt.text_at(0));
    return first;
  }();
  if (!checked) {
    return fail("The database " + path + " could not be read (" + checked.error().message +
                "), so the relay leaves it alone.");
  }
  if (*checked != "ok") {
    // SQLite's report comes in lines ("*** in database main ***", then the
    // first fault): one sentence here.
    std::string report = *checked;
    for (size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at))
      report.replace(at, 1, " ");
    return fail("The database " + path + " is damaged (" + report +
                "), so the relay leaves it alone; restore it from a backup.");
  }
  return {};
}

// What a schema is made of, one line per table, index and trigger and per
// column of each table ("table devices", "column devices.id TEXT notnull
// pk0"), in a fixed order, SQLite's own objects left out.
Result<std::set<std::string>> schema_lines(db::Connection& conn) {
  std::set<std::string> lines;
  std::vector<std::string> tables;
  {
    QV_ASSIGN(db::Statement objects,
              conn.prepare("SELECT type, name FROM sqlite_schema "
                           "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
    for (;;) {
      QV_ASSIGN(bool has_row, objects.step());
      if (!has_row) break;
      QV_ASSIGN(std::string type, objects.text_at(0));
      QV_ASSIGN(std::string name, objects.text_at(1));
      lines.insert(type + " " + name);
      if (type == "table") tables.push_back(name);
    }
  }
  for (const std::string& table : tables) {
    QV_ASSIGN(db::Statement columns,
              conn.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)"));
    QV_TRY(columns.bind(1, table));
    for (;;) {
      QV_ASSIGN(bool has_row, columns.step());
      if (!has_row) break;
      QV_ASSIGN(std::string name, columns.text_at(0));
      QV_ASSIGN(std::string type, columns.text_at(1));
      QV_ASSIGN(int64_t not_null, columns.int_at(2));
      QV_ASSIGN(int64_t pk, columns.int_at(3));
      lines.insert("column " + table + "." + name + " " + type + (not_null != 0 ? " notnull" : "") +
                   " pk" + std::to_string(pk));
    }
  }
  return lines;
}

// The schema of `version` as this relay's own steps make it, in a private
// database.
Result<std::set<std::string>> expected_schema(int64_t version) {
  QV_ASSIGN(db::Connection scratch, db::Connection::open(":memory:"));
  for (const SchemaStep& step : kSteps) {
    if (step.to_version > version) break;
    QV_TRY(scratch.exec(step.sql));
  }
  return schema_lines(scratch);
}

// A file of a newer relay is recognised by the tables every version of the
// relay has had; a file without them is some other program's, whatever its
// version number says.
Result<bool> holds_relay_tables(db::Connection& conn) {
  QV_ASSIGN(std::optional<int64_t> found,
            conn.query_int("SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                           "AND name IN ('accounts', 'devices', 'mail', 'mailbox_bytes')"));
  return found.value_or(0) == 4;
}

Status refuse_foreign_file(db::Connection& conn, const std::string& path) {
  QV_ASSIGN(std::optional<int64_t> objects, conn.query_int("SELECT count(*) FROM sqlite_schema"));
  if (objects.value_or(0) == 0) return {};
  return fail("The file " + path +
              " is an SQLite database of another program (it holds tables but no relay schema "
              "version), so the relay leaves it alone.");
}

Status check_version_and_schema(db::Connection& conn, const std::string& path, int64_t version) {
  if (version == 0) return refuse_foreign_file(conn, path);
  if (version > kSchemaVersion) {
    QV_ASSIGN(bool relay_tables, holds_relay_tables(conn));
    if (!relay_tables) {
      return fail("The file " + path + " is an SQLite database of another program (its version " +
                  std::to_string(version) +
                  " is no relay schema version and it lacks the relay's tables), so the relay "
                  "leaves it alone.");
    }
    return fail(
        "The relay database " + path + " has schema version " + std::to_string(version) +
        ", newer than version " + std::to_string(kSchemaVersion) +
        " that this relay knows; it was written by a newer relay, so it is left untouched.");
  }
  QV_ASSIGN(std::set<std::string> expected, expected_schema(version));
  QV_ASSIGN(std::set<std::string> found, schema_lines(conn));
  if (found == expected) return {};
  // A missing table says more than each of its missing columns.
  std::string difference;
  for (const char* kind : {"table ", ""}) {
    for (const std::string& line : expected) {
      if (difference.empty() && line.starts_with(kind) && !found.contains(line))
        difference = "it lacks the " + line;
    }
  }
  if (difference.empty()) {
    for (const std::string& line : found) {
      if (!expected.contains(line)) {
        difference = "it holds a " + line + " of its own";
        break;
      }
    }
  }
  return fail("The file " + path + " says it is a relay database of schema version " +
              std::to_string(version) + " but its tables are not the relay's (" + difference +
              "), so the relay leaves it alone.");
}

// A write that is rolled back: the file, and its directory where the
// journal goes, must take writes before the relay promises any. Nothing
// reaches the file itself; only the journal beside it is written and
// removed again.
Status probe_write(db::Connection& conn, const std::string& path) {
  auto probe = [&]() -> Status {
    QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
    QV_TRY(conn.exec("CREATE TABLE relay_write_probe (x INTEGER)"));
    tx.rollback();
    return {};
  }();
  if (!probe) {
    return fail("The database " + path + " cannot be written (" + probe.error().message +
                "), so the relay does not start; it needs to write the file and its directory.");
  }
  return {};
}

Status set_connection_pragmas(db::Connection& conn, const std::string& path) {
  if (int rc = sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return db::error_from(conn.raw(), rc);
  }
  if (path != ":memory:") {
    QV_ASSIGN(std::optional<std::string> mode, conn.query_text("PRAGMA journal_mode = WAL"));
    if (mode != "wal") {
      return fail("SQLite refused to put the relay database " + path +
                  " in WAL mode (its journal mode stayed " + mode.value_or("unknown") + ").");
    }
  }
  // A mail is acknowledged to its sender once its commit returns, so the
  // commit must reach the disk: FULL syncs the log on every commit, where
  // NORMAL (often paired with WAL, and some builds' default) could lose the
  // last commits on a power cut. Set here rather than trusted to the build.
  QV_TRY(conn.exec("PRAGMA synchronous = FULL"));
  QV_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  return {};
}

Status bring_schema_up_to_date(db::Connection& conn) {
  for (const SchemaStep& step : kSteps) {
    QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
    // Read again under the write lock: another process may have done the
    // step between the first look and this transaction.
    QV_ASSIGN(int64_t version, read_user_version(conn));
    if (version >= step.to_version) continue;
    QV_TRY(conn.exec(step.sql));
    // A constant of the step table, not a value from outside: PRAGMA takes
    // no bound parameters.
    QV_TRY(conn.exec("PRAGMA user_version = " + std::to_string(step.to_version)));
    QV_TRY(tx.commit());
  }
  return {};
}

}  // namespace

Result<db::Connection> open_relay_database(const std::string& path) {
  create_private_file_if_missing(path);
  QV_ASSIGN(db::Connection conn,
            db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));

  // Every refusal comes before the journal mode changes, which writes to
  // the file: a refused file stays exactly as it was.
  const bool in_memory = path == ":memory:";
  if (!in_memory) QV_TRY(check_pages(conn, path));
  QV_ASSIGN(int64_t version, read_user_version(conn));
  QV_TRY(check_version_and_schema(conn, path, version));
  if (!in_memory) QV_TRY(probe_write(conn, path));

  QV_TRY(set_connection_pragmas(conn, path));
  QV_TRY(bring_schema_up_to_date(conn));
  return conn;
}

}  // namespace quorvel::relay::store::sqlite
