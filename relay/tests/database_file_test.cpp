// The relay's SQLite file as the program finds it at start: one relay
// process per file, and files it must not use (damaged, another program's,
// one it cannot write) refused with a sentence and exit 1, before anything
// is written to them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "store/store.h"
#include "support/must.h"
#include "support/relay_process.h"

namespace quorvel::relay::testing {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run_sql(const std::string& path, const std::string& sql) {
  auto conn = must(db::Connection::open(path));
  must(conn.exec(sql));
}

// A relay database with a few accounts and some mail, closed again (its
// log folded into the file).
void make_relay_file(const std::string& path) {
  store::Store made = must(store::open_sqlite_store(path));
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    store::DeviceRow row{"account" + n, "device" + n, std::vector<uint8_t>(32, 7), true, 1000, {}};
    ASSERT_EQ(must(made.create_account(row)), store::Outcome::Ok);
    std::vector<std::string> to{"device" + n};
    must(made.put_mail(to, "device" + n, "device" + n, std::vector<uint8_t>(600, 0x33), 1000, 1 << 20));
  }
}

// Sets or clears the immutable flag, which holds even for root (who
// writes a file whatever its mode says). False when the file system or
// the process's capabilities do not allow it.
bool set_immutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Takes the right to write `path` (a file or a directory) away from this
// user, root included, until it goes.
struct NotWritable {
  explicit NotWritable(std::string p) : path(std::move(p)) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    if (::geteuid() == 0) immutable = set_immutable(path, true);
  }
  ~NotWritable() {
    if (immutable) set_immutable(path, false);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  }
  // Whether writes are refused to this process.
  bool holds() const { return ::geteuid() != 0 || immutable; }
  std::string path;
  bool immutable = false;
};

TEST(DatabaseFile, ASecondRelayOnTheSameFileIsRefusedWhileTheFirstRuns) {
  auto first = RelayProcess::start();
  ASSERT_TRUE(first);
  const std::string db = first->dir() + "/relay.db";
  const RunResult second = run_relay({"--listen", "127.0.0.1:0", "--db", db}, std::chrono::seconds(5));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("is in use by another relay process"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  // The lock ends with its process, however it ends.
  first->kill();
  EXPECT_TRUE(first->start_again());
}

TEST(DatabaseFile, FilesTheRelayCannotUseAreRefusedAtStartAndLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> prepare;
    const char* said;
    const char* never_said;
    bool take_file_write = false;
    bool take_directory_write = false;
  };
  const Case cases[] = {
      {"damaged pages",
       [](const std::string& db) {
         make_relay_file(db);
         // The last page, a leaf of one of the tables or indexes.
         const auto size = static_cast<std::streamoff>(fs::file_size(db));
         std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(size - 4096);
         file << std::string(4096, '\x5C');
       },
       "is damaged", nullptr},
      {"another program's file of version 1",
       [](const std::string& db) {
         run_sql(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x'); "
                     "PRAGMA user_version = 1");
       },
       "its tables are not the relay's", nullptr},
      {"another program's file of version 37",
       [](const std::string& db) {
         run_sql(db, "CREATE TABLE notes (body TEXT); PRAGMA user_version = 37");
       },
       "another program", "newer relay"},
      {"a relay file of a newer version",
       [](const std::string& db) {
         make_relay_file(db);
         run_sql(db, "PRAGMA user_version = 37");
       },
       "written by a newer relay", nullptr},
      {"a file the relay may not write", make_relay_file, "cannot be written", nullptr, true},
      {"a directory the relay may not write", make_relay_file, "relay.db", nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("relay.db");
    c.prepare(db);
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<NotWritable> file_guard, dir_guard;
    if (c.take_file_write) file_guard.emplace(db);
    if (c.take_directory_write) dir_guard.emplace(dir.path());
    if ((file_guard && !file_guard->holds()) || (dir_guard && !dir_guard->holds())) {
      ADD_FAILURE() << "this process cannot take its own right to write (not even with the "
                       "immutable flag), so the case cannot be made";
      continue;
    }
    const std::string before = file_bytes(db);

    const RunResult run = run_relay({"--listen", "127.0.0.1:0", "--db", db}, std::chrono::seconds(5));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "it never listened";
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.never_said != nullptr) {
      EXPECT_EQ(run.err.find(c.never_said), std::string::npos) << run.err;
    }
    // Its header included, where the journal mode is kept.
    EXPECT_TRUE(file_bytes(db) == before) << "the refused file was written";
  }
}

}  // namespace
}  // namespace quorvel::relay::testing
