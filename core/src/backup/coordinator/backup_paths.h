// Where the backup service keeps its files: the settings and the
// automatic-backup state in the config directory, the plaintext staging
// directory and the default backup directory in the data directory. In test
// mode every one of them lies beside the test database, named after it. A
// plain value, fixed when the coordinator is built; safe to share.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::backup::coordinator {

struct BackupPaths {
  std::filesystem::path settings_file;  // ".backup.json"
  std::filesystem::path auto_file;      // ".backup-auto.json"
  std::filesystem::path staging_dir;    // ".backup-staging"
  std::filesystem::path default_dir;    // "backups" (".backups" in test mode)
  std::filesystem::path main_db;
  // Absent in test mode: a batch then backs up the main database alone, and
  // restores are refused.
  std::optional<std::filesystem::path> data_dir;

  // The application's config and data directories and the main database
  // "notebook.sqlite3": names joined to the directories.
  static BackupPaths production(const std::filesystem::path& config_dir,
                                const std::filesystem::path& data_dir,
                                const std::filesystem::path& main_db);

  // Test mode, on the database named by VD_DB_PATH: each name is appended to
  // the whole path text ("t.sqlite3" gives "t.sqlite3.backup.json").
  static BackupPaths for_db(const std::filesystem::path& db);

  friend bool operator==(const BackupPaths&, const BackupPaths&) = default;
};

}  // namespace quorvel::backup::coordinator
