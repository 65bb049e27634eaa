/*
 * Builds and inspects files and databases for tests, mostly by turning a failed call into an
 * exception that carries the path or SQL, so a test stops at a broken setup and does not go on to
 * compare wrong data.
 */
#include "spaces/spaces_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "clock/clock.h"
#include "db/open.h"

namespace quorvel::testing {

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, so a test that cares about the difference
// checks for existence too.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  // The mask drops the file type but keeps setuid, setgid and sticky: 0100600 becomes 0600.
  return info.st_mode & 07777;
}

std::string make_space_db(const std::filesystem::path& path, const std::string& sql) {
  auto conn = db::open(path.string());
  if (!conn) throw std::runtime_error("db::open failed: " + conn.error().message);
  // Loaded before the SQL runs, so the returned device id is the one the database had before the
  // fixture changed it.
  auto clock = clock::Clock::load(*conn);
  if (!clock) throw std::runtime_error("clock load failed: " + clock.error().message);
  if (!sql.empty()) {
    if (auto done = conn->exec(sql); !done) {
      throw std::runtime_error("fixture SQL failed: " + done.error().message);
    }
  }
  return clock->device_id;
}

db::Connection open_plain(const std::filesystem::path& path) {
  // Without SQLITE_OPEN_CREATE a missing file is an error and not a new empty database.
  auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  if (!conn) throw std::runtime_error("cannot open " + path.string() + ": " + conn.error().message);
  return std::move(conn).value();
}

void exec_or_throw(db::Connection& conn, const std::string& sql) {
  if (auto done = conn.exec(sql); !done) throw std::runtime_error(sql + ": " + done.error().message);
}

std::optional<std::string> text_of(db::Connection& conn, const std::string& sql) {
  auto value = conn.query_text(sql);
  if (!value) throw std::runtime_error(sql + ": " + value.error().message);
  // Only a failed query throws; an empty optional is a valid answer and is passed on. int_of
  // treats it as an error.
  return *value;
}

int64_t int_of(db::Connection& conn, const std::string& sql) {
  auto value = conn.query_int(sql);
  if (!value || !value->has_value()) throw std::runtime_error(sql + ": no integer");
  return **value;
}

}  // namespace quorvel::testing
