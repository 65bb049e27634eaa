// Restore of one backup file as a new space: the file is authenticated and
// decrypted into the private staging directory, the copy is checked,
// migrated and stripped of its sync identity, and only then published
// under a new space id in the data directory. Nothing is ever written over
// an existing file, and the plaintext copy is deleted on every path; where
// that fails, the failure says so in `leftover`. No state between calls;
// safe from any thread for distinct staging files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/backup_key.h"
#include "backup/restore/restore_failure.h"
#include "backup/staging/snapshot_guard.h"
#include "base/or_error.h"

namespace quorvel::backup::restore {

// The new space on disk.
struct Restored {
  std::string space_id;           // a fresh ULID
  std::filesystem::path path;     // "<space_id>.sqlite3" in the data directory
  std::string created_at;         // the backup's, from its trailer
  std::string device_id;          // the new device id the database carries
  std::optional<std::string> source_space_name;
  // The space is published but its staging copy could not be deleted.
  std::optional<std::string> staging_leftover;
};

// The stages of a restore, reported as each one ends, so that a crash at
// any point can be reproduced by stopping the process there.
enum class Step {
  Decrypted,        // the plaintext copy is complete in the staging directory
  Migrated,         // forward() ran
  IdentityCleared,  // clear_identity() ran
  Linked,           // the space has its name in the data directory; the staging name not yet removed
};
using Observer = std::function<void(Step)>;

OrError<Restored, RestoreFailure> restore(const std::filesystem::path& file, const BackupKey& key,
                                          const std::filesystem::path& staging_dir,
                                          const std::filesystem::path& data_dir, const Observer& after = {});

// The failure after the guard has deleted the plaintext copy; when it could
// not, the removal's text is appended to the message ("{};另外:{}") and set
// as the leftover.
RestoreFailure cleanup_after(staging::SnapshotGuard& guard, RestoreFailure failure);

}  // namespace quorvel::backup::restore
