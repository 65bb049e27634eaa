// Removing the files of joining slots. A slot's staging database holds the
// account's keys, so these removals report every failure: key material must
// not be left behind. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/result.h"

namespace quorvel::spaces {

// Removes the staging database and its "-journal", "-wal" and "-shm"
// companions, going on past failures; names that do not exist are fine.
Status remove_joining_files(const std::filesystem::path& staging_path);

// The start-up sweep: removes every ".joining-…" entry of the directory,
// the databases of interrupted joins and their companions. Runs before any
// join of this process can begin, outside test mode.
//
// Each entry is removed as soon as it is read, so an entry that can't be
// read later in the directory keeps no key material on disk that was read
// before it. A removal failure is reported before a read failure: it names
// files that certainly still hold keys.
Status sweep_stale_joining(const std::filesystem::path& data_dir);

// Test hook: the sweep over a directory whose entry after the first
// `readable` names can't be read (system error `errnum`).
Status sweep_stale_joining_failing_after_for_testing(const std::filesystem::path& data_dir,
                                                     size_t readable, int errnum);

}  // namespace quorvel::spaces
