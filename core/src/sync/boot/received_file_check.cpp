/*
 * Decides whether a snapshot file may be imported, refusing at the first check that fails. The one
 * public entry narrows the input step by step: path, file type and raw header come before SQLite
 * opens the file, then page structure, version and schema are read through a separate read-only
 * connection. Later steps lean on earlier ones, so their order matters. The space's own connection
 * supplies the expected version and schema and is not written to.
 */
#include "sync/boot/received_file_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "epoch/schema_check.h"

namespace quorvel::sync::boot {

namespace {

namespace fs = std::filesystem;

Error refuse_schema(const std::string& detail) {
  return fail(fmt::format("快照的库结构与本机不同({}),拒导入", detail));
}

// A database file in rollback-journal mode: its header names format 3 and
// the legacy read and write versions (2 would mean WAL, whose side files a
// read-only attach can't make in a guarded way).
Status check_header(const fs::path& path) {
  std::array<unsigned char, 100> header{};
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so this read
  // keeps to the rule of the caller's file type test even if the entry changed in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  ssize_t n = fd < 0 ? -1 : ::read(fd, header.data(), header.size());
  if (fd >= 0) ::close(fd);
  // A failed open counts as -1 and a file under 100 bytes gives a short count, so both are refused
  // before any header byte is looked at. The 16 compared bytes are the 15 characters of the
  // literal and its terminating zero, which is part of SQLite's magic string.
  if (n != static_cast<ssize_t>(header.size()) ||
      std::memcmp(header.data(), "SQLite format 3", 16) != 0 || header[18] != 1 ||
      header[19] != 1) {
    return fail(fmt::format("快照不是回滚日志模式的 SQLite 库(文件残缺或伪造),拒导入:{}",
                            path.string()));
  }
  return {};
}

Result<db::Connection> open_alone(const fs::path& path) {
  auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) return fail(fmt::format("快照打不开,拒导入:{}", conn.error().message));
  int ignored = 0;
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  // With the schema untrusted, SQL stored in the file's schema can't call functions that are not
  // marked innocuous.
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  // Without a memory map the pages come through ordinary reads, so an I/O error is returned as an
  // error code instead of arriving as a signal.
  if (Status set = conn->exec("PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0;"); !set.ok()) {
    return fail(fmt::format("快照打不开,拒导入:{}", set.error().message));
  }
  return conn;
}

Status check_pages(db::Connection& snapshot) {
  auto result = snapshot.query_text("PRAGMA quick_check");
  if (!result.ok()) return fail(fmt::format("快照 quick_check 不过,拒导入:{}", result.error().message));
  // A result without a value is unequal to "ok" too, so it is refused, with an empty detail in the
  // message.
  if (*result != "ok") {
    return fail(fmt::format("快照 quick_check 不过,拒导入:{}", result->value_or("")));
  }
  return {};
}

// Runs before the schema comparison so that devices on different versions are told to upgrade
// instead of being shown some schema difference. A null version reads as 0, and a newer snapshot
// is refused just like an older one.
Status check_version(db::Connection& space, db::Connection& snapshot) {
  QV_ASSIGN(auto local, space.query_int("PRAGMA main.user_version"));
  QV_ASSIGN(auto theirs, snapshot.query_int("PRAGMA user_version"));
  if (local.value_or(0) != theirs.value_or(0)) {
    return fail(fmt::format(
        "快照版本不同(对端库 v{},本机 v{}):请两端升级到同一版本后重新引导",
        theirs.value_or(0), local.value_or(0)));
  }
  return {};
}

struct SchemaObject {
  std::string type;
  std::string table;
  std::optional<std::string> sql;  // normal form; none for automatic indexes
};

// Nothing is filtered out, so SQLite's own tables such as sqlite_sequence must match as well. The
// map is ordered by name, which makes the first mismatch reported the same on every run. `db` goes
// into the SQL text as it is and must be a plain schema name.
Result<std::map<std::string, SchemaObject>> schema_of(db::Connection& conn, std::string_view db) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare(fmt::format("SELECT type, name, tbl_name, sql FROM {}.sqlite_schema", db)));
  std::map<std::string, SchemaObject> out;
  for (;;) {
    QV_ASSIGN(bool row, stmt.step());
    if (!row) break;
    std::optional<std::string> sql = stmt.column_optional_text(3);
    if (sql) sql = epoch::normalize_sql(*sql);
    out[stmt.column_text(1)] = SchemaObject{stmt.column_text(0), stmt.column_text(2), sql};
  }
  return out;
}

// One line per column: name, declared type, not-null, default, key
// position, hidden kind.
Result<std::vector<std::string>> columns_of(db::Connection& conn, std::string_view db,
                                            const std::string& table) {
  QV_ASSIGN(db::Statement stmt,
            conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                         "FROM pragma_table_xinfo(?1, ?2)"));
  QV_TRY(stmt.bind(1, table));
  QV_TRY(stmt.bind(2, db));
  std::vector<std::string> out;
  for (;;) {
    QV_ASSIGN(bool row, stmt.step());
    if (!row) break;
    // A column declared `id TEXT NOT NULL PRIMARY KEY` gives id|TEXT|1|, then the byte 0x01 for
    // "no default", then |1|0. That byte keeps a missing default apart from an empty text. The
    // caller compares the lists in order, so the same columns in another order count as different.
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", stmt.column_text(0), stmt.column_text(1),
                              stmt.column_int64(2), stmt.column_optional_text(3).value_or("\x01"),
                              stmt.column_int64(4), stmt.column_int64(5)));
  }
  return out;
}

bool is_virtual_table(const SchemaObject& object) {
  if (object.type != "table" || !object.sql) return false;
  // The phrase compared below is exactly 20 characters long; a shorter text just gives a shorter
  // head, which can't match.
  std::string head = object.sql->substr(0, 20);
  for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return head == "CREATE VIRTUAL TABLE";
}

Status check_schema(db::Connection& space, db::Connection& snapshot) {
  QV_ASSIGN(auto local, schema_of(space, "main"));
  QV_ASSIGN(auto theirs, schema_of(snapshot, "main"));
  // The kinds first: a view or a virtual table is refused before anything
  // reads through it.
  for (const auto& [name, object] : theirs) {
    bool known_kind = object.type == "table" || object.type == "index" || object.type == "trigger";
    if (!known_kind) return refuse_schema(fmt::format("快照含 {}「{}」", object.type, name));
    if (is_virtual_table(object)) return refuse_schema(fmt::format("快照含虚拟表「{}」", name));
  }
  // Two passes make the name sets equal: this one finds names the snapshot lacks, the next one
  // names it has in excess. With a and b here and b and c in the snapshot, this pass already
  // refuses on a.
  for (const auto& [name, object] : local) {
    if (!theirs.contains(name)) return refuse_schema(fmt::format("快照缺 {}「{}」", object.type, name));
  }
  for (const auto& [name, object] : theirs) {
    auto mine = local.find(name);
    if (mine == local.end()) return refuse_schema(fmt::format("快照多出 {}「{}」", object.type, name));
    const SchemaObject& expected = mine->second;
    if (object.type != expected.type || object.table != expected.table) {
      return refuse_schema(fmt::format("「{}」在快照里是 {} ({}),本机是 {} ({})", name,
                                       object.type, object.table, expected.type, expected.table));
    }
    if (object.type == "table") {
      // A table's text grows with every ALTER of its migrations, so two
      // spaces of one version may word it differently: its columns decide.
      QV_ASSIGN(auto their_columns, columns_of(snapshot, "main", name));
      QV_ASSIGN(auto my_columns, columns_of(space, "main", name));
      if (their_columns != my_columns) return refuse_schema(fmt::format("表「{}」的列与本机不同", name));
    } else if (object.sql != expected.sql) {
      // Automatic indexes have no SQL on either side and compare equal; an index with SQL never
      // equals one without.
      return refuse_schema(fmt::format("{}「{}」的定义与本机不同", object.type, name));
    }
  }
  return {};
}

}  // namespace

Status check_received_file(db::Connection& space, const fs::path& path) {
  // Normalizing first means ".boot/../x.sqlite3" is judged as "x.sqlite3" and refused. It works on
  // the text alone, and the later steps use this same normalized path.
  const fs::path normal = path.lexically_normal();
  if (normal.parent_path().filename() != ".boot") {
    return fail(fmt::format("快照文件不在引导目录 .boot 里,拒导入:{}", path.string()));
  }
  std::error_code ec;
  // If the status can't be read, as for a missing file, the type is not regular and the file is
  // refused, so `ec` needs no test of its own.
  if (!fs::is_regular_file(fs::symlink_status(normal, ec))) {
    return fail(fmt::format("快照不是普通文件,拒导入:{}", path.string()));
  }
  QV_TRY(check_header(normal));
  QV_ASSIGN(db::Connection snapshot, open_alone(normal));
  QV_TRY(check_pages(snapshot));
  QV_TRY(check_version(space, snapshot));
  QV_TRY(check_schema(space, snapshot));
  return {};
}

}  // namespace quorvel::sync::boot
