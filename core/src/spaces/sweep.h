// The start-up sweep of leftovers from creating spaces: staging names of
// interrupted creations, and SQLite companion files whose database is gone.
// Runs on the start-up thread, outside test mode, after the joining sweep
// and before an interrupted main reset is finished.
#pragma once

#include <filesystem>

namespace quorvel::spaces {

// Removes every ".creating-…" entry, and every "…-wal" or "…-shm" whose
// database certainly does not exist. A companion is kept whenever its
// database's metadata cannot be read for another reason: a write-ahead log
// may hold committed transactions. Never fails; removal failures are left
// for the next start.
void sweep_stale_creating(const std::filesystem::path& data_dir);

}  // namespace quorvel::spaces
