// Spaces and directories for the backup engine's tests: source spaces
// built through the notebook's own operations and kept open (live, as the
// application keeps them), the backup and staging directories, and readers
// of what a batch left.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/config/backup_settings.h"
#include "backup/engine/backup_all.h"
#include "spaces/descriptor.h"
#include "support/temp_dir.h"
#include "support/test_space.h"

namespace quorvel::testing {

struct EngineBatch {
  TempDir root;
  std::filesystem::path backups = root.path() / "backups";
  std::filesystem::path staging = root.path() / ".backup-staging";
  backup::config::BackupSettings settings;
  std::vector<std::unique_ptr<TestSpace>> sources;
  std::vector<spaces::SpaceDescriptor> spaces;

  EngineBatch();

  // A space filled through the notebook's operations, with a thumbnail
  // (derived data that no backup keeps), under the given id.
  TestSpace& add_space(const std::string& id);

  // The backup directory made as the coordinator makes it before a batch.
  void prepare() const;
  // prepare(), then one batch over the spaces.
  backup::engine::BackupBatchResult run();

  // The names in the backup directory that end in ".qvbak".
  std::set<std::string> backup_names() const;
  // Every name in the backup and staging directories.
  std::set<std::string> all_names() const;
};

// The plaintext snapshot a backup file holds, decrypted into `out`.
void decrypt_to(const std::filesystem::path& file, const backup::BackupKey& key,
                const std::filesystem::path& out);

// Every row of every table but the derived thumbnails, and the integrity
// check's answer, of a database file opened read-only.
struct DatabaseRows {
  Snapshot rows;
  std::string integrity;
  int64_t thumbs = 0;
};
DatabaseRows rows_of(const std::filesystem::path& path);

}  // namespace quorvel::testing
