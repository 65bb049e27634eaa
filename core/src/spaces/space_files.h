// The names of the entries that the spaces module keeps in the application
// data directory, and the canonical form of a space id. Pure; safe from any
// thread.
//
// A space is one database file: "notebook.sqlite3" for the main space, whose
// id is "main", and "<ULID>.sqlite3" for every other space. Files being built
// sit under a staging name (".creating-<id>.sqlite3", ".joining-<ULID>.sqlite3")
// until a hard link publishes them; ".reset-main.journal" marks a reset of the
// main space in progress; "writer.lock" admits one running program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::spaces {

inline constexpr std::string_view MAIN_SPACE_ID = "main";
inline constexpr std::string_view MAIN_DB_FILE = "notebook.sqlite3";
inline constexpr std::string_view DB_SUFFIX = ".sqlite3";
inline constexpr std::string_view CREATING_PREFIX = ".creating-";
inline constexpr std::string_view JOINING_PREFIX = ".joining-";
inline constexpr std::string_view RESET_MAIN_MARKER = ".reset-main.journal";
inline constexpr std::string_view WRITER_LOCK_FILE = "writer.lock";
// In test mode the lock sits beside the test database: its path plus this.
inline constexpr std::string_view TEST_WRITER_LOCK_SUFFIX = ".writer.lock";

// SQLite's companions of a database file, named by appending these.
inline constexpr std::string_view JOURNAL_SUFFIX = "-journal";
inline constexpr std::string_view WAL_SUFFIX = "-wal";
inline constexpr std::string_view SHM_SUFFIX = "-shm";

// A space id other than "main": 26 bytes, the first "0" to "7" (a 48-bit
// millisecond time), every other byte an upper-case Crockford base-32 symbol.
bool is_ulid_name(std::string_view text);

// "<id>.sqlite3", ".creating-<id>.sqlite3", ".joining-<id>.sqlite3".
std::string space_db_file(std::string_view id);
std::string creating_file(std::string_view id);
std::string joining_file(std::string_view id);

// The path with a suffix appended to its last component ("x.sqlite3-wal").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// "writer.lock" in the data directory; in test mode the test database's path
// followed by ".writer.lock".
std::filesystem::path writer_lock_path(const std::filesystem::path& data_dir);
std::filesystem::path test_writer_lock_path(const std::filesystem::path& test_db);

}  // namespace quorvel::spaces
