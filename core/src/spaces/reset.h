// Resetting a space's local copy. The main space always exists, so it is
// rebuilt in place as a fresh, empty database; any other space is removed.
// The main reset deletes the live database before it builds the new one, so
// a marker file (".reset-main.journal"), flushed to disk before anything is
// deleted and removed only once the new database is published, makes an
// interrupted reset finish at the next start: whatever main database exists
// then (the old one, or a new one published just before the crash) is
// replaced by a fresh one.
//
// The callers have already made every holder of the space's connection let
// go. Blocking file work; no locks of its own.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::spaces {

// Writes and flushes the marker, then completes the reset. Returns the path
// of the new "notebook.sqlite3".
Result<std::filesystem::path> reset_main_files(const std::filesystem::path& data_dir);

// Deletes the main database and its companions, builds a fresh one and
// removes the marker. Missing files are no failure, so it can be repeated;
// a failure before the new database is published leaves the marker.
Result<std::filesystem::path> complete_main_reset(const std::filesystem::path& data_dir);

// At start-up: true when a marker was found and the reset finished, false
// (touching nothing) when there is no marker.
Result<bool> resume_main_reset(const std::filesystem::path& data_dir);

// Removes "<id>.sqlite3" and its "-wal" and "-shm" companions. "main" and
// ids that are not canonical are refused before anything is touched.
Status reset_space_files(const std::filesystem::path& data_dir, std::string_view space_id);

}  // namespace quorvel::spaces
