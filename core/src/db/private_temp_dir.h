// SQLite's directory for temporary files, made private. A plain VACUUM, a
// large sort or a temporary table makes SQLite write plaintext rows of a
// space to a temporary file; left to itself it picks the system's temporary
// directory, outside the data directory and open to other users' listing.
// The set-up points it, before its first connection, at a directory of its
// own beside the space databases (0700, emptied at start-up).
//
// Not thread-safe: call it in the set-up before any connection exists and
// before other threads start.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::db {

inline constexpr std::string_view kPrivateTempDirName = ".sqlite-tmp";

// `dir` becomes SQLite's temporary directory of the whole process: created
// when missing, its bits set to 0700 also when it existed, anything inside
// removed (temporary files of SQLite are unlinked as soon as they are open,
// so a live connection of this process loses nothing). SQLite reads the
// setting without a lock: call it only while no other thread uses SQLite.
// A symbolic link at `dir` is refused. Gives `dir`.
Result<std::filesystem::path> use_private_temp_dir(const std::filesystem::path& dir);

// The directory in effect, or an empty path before use_private_temp_dir.
std::filesystem::path private_temp_dir();

}  // namespace quorvel::db
