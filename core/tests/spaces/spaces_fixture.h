// Helpers for the tests of space files on disk: a data directory with
// named files in it, space databases built the way the application builds
// them, and a forked child process that can be stopped at a chosen point
// and killed, as a crash would stop the program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

// Every name in the directory.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Creates (or overwrites) a file with the given content.
void write_file(const std::filesystem::path& path, const std::string& content = "");
std::string read_file(const std::filesystem::path& path);

// The permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

// A database at `path` opened through db::open (schema 37, write-ahead log),
// with `sql` run on it, then closed. Returns its device id.
std::string make_space_db(const std::filesystem::path& path, const std::string& sql = "");

// Opens a database with plain SQLite, without db::open's settings or
// migrations, for reading back what a file holds.
db::Connection open_plain(const std::filesystem::path& path);
void exec_or_throw(db::Connection& conn, const std::string& sql);
std::optional<std::string> text_of(db::Connection& conn, const std::string& sql);
int64_t int_of(db::Connection& conn, const std::string& sql);

// A forked copy of the test process running `body`. The body calls `halt()`
// at the point where it should be stopped: the parent learns that the point
// was reached, and the child waits there until it is killed. The child never
// returns into the test: it leaves with _exit, running no destructors.
class Child {
 public:
  using Halt = std::function<void()>;
  explicit Child(const std::function<void(const Halt&)>& body);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // True once the child has halted; false when it ended without halting.
  bool wait_until_halted();
  // SIGKILL, then reaps the child.
  void kill();

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
};

}  // namespace quorvel::testing
