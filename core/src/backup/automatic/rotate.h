// Rotation of one space's automatic backups after a new one was made: the
// new file enters the space's ledger, and the oldest copies beyond "keep"
// are removed, but only files that rotation can prove are its own: still in
// the current backup directory, verifying completely under the key with the
// recorded space id and salt, and with the same identity on disk twice
// right before the removal. Whatever can't be proved stays in the ledger
// for another attempt (retry) or is given back to the user (released);
// nothing is deleted on doubt, and files outside the ledger are never
// looked at. Changes only the AutoFile in memory and removes files; the
// caller saves the state. Runs inside the coordinator's automatic job,
// alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/automatic/auto_file.h"
#include "backup/backup_key.h"

namespace quorvel::backup::automatic {

// What one file turned out to be.
struct CheckOutcome {
  enum class Kind {
    Ours,        // verifies under the key, with the expected space and salt
    Gone,        // does not exist
    NotOurs,     // exists, but is not the recorded backup: `text` says why
    Unreadable,  // an I/O failure (`text`); its fate stays open
  };
  Kind kind = Kind::Ours;
  std::string text;

  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

// Verifies the whole file under the key and compares its space id and salt.
CheckOutcome check(const std::filesystem::path& file, std::string_view space_id, const Salt& salt,
                   const BackupKey& key);

// A file as shown to the user, and the reason that goes with it.
using PathReason = std::pair<std::string, std::string>;

struct RotationResult {
  std::vector<std::string> deleted;  // files removed, as display texts
  std::vector<PathReason> released;  // given back to the user
  std::vector<PathReason> retry;     // kept in the ledger, judged next time
  // Set when the rotation stopped before looking at any old file; the
  // lists are then empty.
  std::optional<std::string> note;

  friend bool operator==(const RotationResult&, const RotationResult&) = default;
};

// Records `new_file` (just made, with `salt`) in the space's ledger and
// removes the oldest verified copies beyond file.keep. Never fails as a
// whole: every problem is a note, a released entry or a retry entry.
RotationResult rotate_space(AutoFile& file, std::string_view space_id, const std::filesystem::path& new_file,
                            const Salt& salt, const BackupKey& key);

// Updates the user's notes: drops released entries whose files are gone,
// adds this rotation's released files (once each, at most MAX_RELEASED
// kept, the oldest dropped first) and replaces last_retry by its retries.
void record_notes(AutoFile& file, const std::vector<PathReason>& released, const std::vector<PathReason>& retry);

namespace steps {
// rotate_space, with `after_removal` run after each file it removed.
RotationResult rotate_space(AutoFile& file, std::string_view space_id, const std::filesystem::path& new_file,
                            const Salt& salt, const BackupKey& key,
                            const std::function<void(const std::filesystem::path&)>& after_removal);
}  // namespace steps

}  // namespace quorvel::backup::automatic
