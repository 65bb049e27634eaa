// The stages of one space's backup, reported as each one ends, so that a
// crash at any point can be reproduced by stopping the process there.
// backup_all runs without an observer.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "backup/engine/backup_all.h"

namespace quorvel::backup::engine::steps {

enum class Step {
  SnapshotTaken,   // VACUUM INTO wrote the plaintext copy
  Stripped,        // derived data removed from the copy
  Encrypting,      // the header is written, the frames not yet all
  FileSynced,      // the whole file is on disk under its partial name, read back and found good
  FinalNamed,      // the file has its final name, not yet verified
};

using Observer = std::function<void(Step)>;

BackupBatchResult backup_all(std::span<const spaces::SpaceDescriptor> spaces,
                             const config::BackupSettings& settings,
                             const std::filesystem::path& staging_dir, std::string_view app_version,
                             const Observer& after);

}  // namespace quorvel::backup::engine::steps
