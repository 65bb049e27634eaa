// Removing the files of joining slots. A slot's staging database holds the
// account's keys, so these removals report every failure: key material must
// not be left behind. Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::spaces {

// Removes the staging database and its "-journal", "-wal" and "-shm"
// companions, going on past failures; names that do not exist are fine.
Status remove_joining_files(const std::filesystem::path& staging_path);

// The start-up sweep: removes every ".joining-…" entry of the directory,
// the databases of interrupted joins and their companions. Runs before any
// join of this process can begin, outside test mode.
Status sweep_stale_joining(const std::filesystem::path& data_dir);

}  // namespace quorvel::spaces
