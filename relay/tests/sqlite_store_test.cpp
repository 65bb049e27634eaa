// The SQLite backend: the store contract over a private in-memory database
// and over a file, and what only a file can show (its mode, its journal,
// the files the backend refuses).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "db/sqlite.h"
#include "store/sqlite_schema.h"
#include "store_contract.h"

namespace quorvel::relay::store_test {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with
// everything in it.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the trailing X's in place, so it needs this writable string. When it
    // fails the constructor throws, and the destructor never runs on a path that was not created.
    std::string pattern = (fs::temp_directory_path() / "quorvel-relay-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  // The error_code overload reports a failure instead of throwing, since an exception leaving a
  // destructor would end the whole test program.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // A copy would remove the same directory a second time, perhaps while the other was still using
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

OpenedStore open_in_memory() { return {must(store::open_sqlite_store(":memory:")), {}, {}}; }

// The directory is handed over as keep_alive, so it outlasts this function; reopen captures the
// path alone and relies on that.
OpenedStore open_in_file() {
  auto dir = std::make_shared<TempDir>();
  std::string path = (dir->path / "relay.db").string();
  return {must(store::open_sqlite_store(path)), [path] { return store::open_sqlite_store(path); },
          dir};
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract,
                         ::testing::Values(Backend{"Memory", open_in_memory},
                                           Backend{"File", open_in_file}),
                         backend_name);

// A file that cannot be opened reads as an empty string, which lets the missing folder case
// compare "before" and "after" like the others.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The connection is local, so it is gone before the caller opens the same file as a store.
void run_sql(const fs::path& path, const std::string& sql) {
  auto conn = must(db::Connection::open(path.string()));
  must(conn.exec(sql));
}

TEST(SqliteStoreFile, RefusesAFileItCannotOwnAndLeavesItAsItWas) {
  struct Case {
    const char* says;
    const char* file;  // inside a fresh temporary directory
    std::function<void(const fs::path&)> prepare;
    const char* message_part;
  };
  const Case cases[] = {
      {"a relay database of a newer schema version", "relay.db",
       [](const fs::path& path) {
         must(store::open_sqlite_store(path.string()));  // a version-1 file, closed again
         run_sql(path, "PRAGMA user_version = 2");
       },
       "schema version 2, newer than version 1"},
      {"a file that is not a database", "relay.db",
       [](const fs::path& path) {
         // The temporary stream is closed at the end of this statement, so the 4096 bytes are in
         // the file before the store looks at it.
         std::ofstream(path, std::ios::binary) << std::string(4096, 'q');
       },
       "not a database"},
      {"a database of another program", "relay.db",
       [](const fs::path& path) { run_sql(path, "CREATE TABLE notes (body TEXT)"); },
       "another program"},
      {"a folder that does not exist", "missing/relay.db", [](const fs::path&) {},
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir dir;
    const fs::path path = dir.path / c.file;
    c.prepare(path);
    // Taken after prepare and before the attempt. In the missing folder case this is false and has
    // to stay false: a refused open may not create the file either.
    const bool existed = fs::exists(path);
    const std::string before = file_bytes(path);

    Result<store::Store> opened = store::open_sqlite_store(path.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message.find(c.message_part), std::string::npos)
        << opened.error().message;
    EXPECT_EQ(fs::exists(path), existed);
    EXPECT_EQ(file_bytes(path), before) << "the refused file is untouched";
  }
}

TEST(SqliteStoreFile, OneFileIsOpenedByOneStoreAtATime) {
  TempDir dir;
  const std::string path = (dir.path / "relay.db").string();
  {
    // The inner scope ends the first store before the last open below. The second attempt comes
    // from this same process and must still be refused, so the lock has to hold between two stores
    // of one process.
    store::Store first = must(store::open_sqlite_store(path));
    Result<store::Store> second = store::open_sqlite_store(path);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("in use by another relay process"), std::string::npos)
        << second.error().message;
  }
  EXPECT_TRUE(store::open_sqlite_store(path).ok()) << "the lock goes with the store";
}

TEST(SqliteStoreFile, NewFileIsPrivateInWalModeAtTheCurrentSchemaVersion) {
  TempDir dir;
  const fs::path path = dir.path / "relay.db";
  // Stays open while the plain connection below reads the file, so the lock that keeps out a
  // second store must let such a connection in.
  store::Store opened = must(store::open_sqlite_store(path.string()));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "readable by its owner only, whatever the umask";

  auto conn = must(db::Connection::open(path.string()));
  EXPECT_EQ(must(conn.query_text("PRAGMA journal_mode")), "wal");
  EXPECT_EQ(must(conn.query_int("PRAGMA user_version")), 1);
}

// Nothing else can see these: a connection that lost them would pass every
// other test and still lose acknowledged mail on a power cut.
TEST(SqliteStoreFile, ConnectionSyncsEveryCommitAndChecksForeignKeys) {
  TempDir dir;
  // SQLite keeps these three settings per connection and not in the file, so a second connection,
  // as in the test above, would show its own values. The one the backend's own opener returns has
  // to be asked.
  db::Connection conn = must(store::sqlite::open_relay_database((dir.path / "relay.db").string()));
  EXPECT_EQ(must(conn.query_int("PRAGMA synchronous")), 2) << "FULL";
  EXPECT_EQ(must(conn.query_int("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(must(conn.query_int("PRAGMA busy_timeout")), store::sqlite::kBusyTimeoutMs);
}

}  // namespace
}  // namespace quorvel::relay::store_test
