// SQLite's directory for temporary files, made private. A plain VACUUM, a
// large sort or a temporary table makes SQLite write plaintext rows of a
// space to a temporary file; left to itself it picks the system's temporary
// directory, outside the data directory and open to other users' listing.
// The process points it once, before its first connection, at a directory
// of its own beside the space databases (0700, emptied at start-up).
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
// removed. SQLite's setting may not change while connections exist, so the
// first successful call wins: a later call changes nothing and gives the
// directory already in effect. A symbolic link at `dir` is refused.
Result<std::filesystem::path> use_private_temp_dir(const std::filesystem::path& dir);

// The directory in effect, or an empty path before use_private_temp_dir.
std::filesystem::path private_temp_dir();

}  // namespace quorvel::db
