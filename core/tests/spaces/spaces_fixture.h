// Helpers for the tests of space files on disk: a data directory with
// named files in it, space databases built the way the application builds
// them, and (from support/child_process.h) the forked child that is killed
// at a chosen point.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "db/sqlite.h"
#include "support/child_process.h"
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


}  // namespace quorvel::testing
