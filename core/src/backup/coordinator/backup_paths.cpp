/*
 * Derives every backup path from a few roots, in one of two layouts: names joined to directories,
 * or suffixes glued to a database path. Nothing here touches the disk.
 */
#include "backup/coordinator/backup_paths.h"

#include <string_view>

#include "backup/staging/sweep.h"
#include "spaces/space_files.h"

namespace quorvel::backup::coordinator {
namespace {

constexpr std::string_view SETTINGS_FILE = ".backup.json";
constexpr std::string_view AUTO_FILE = ".backup-auto.json";
constexpr std::string_view DEFAULT_DIR = "backups";
// The leading dot matters because the name is appended without a separator: "t.sqlite3" becomes
// "t.sqlite3.backups".
constexpr std::string_view TEST_DEFAULT_DIR = ".backups";

}  // namespace

BackupPaths BackupPaths::production(const std::filesystem::path& config_dir,
                                    const std::filesystem::path& data_dir,
                                    const std::filesystem::path& main_db) {
  return BackupPaths{
      .settings_file = config_dir / SETTINGS_FILE,
      .auto_file = config_dir / AUTO_FILE,
      .staging_dir = data_dir / staging::STAGING_DIR_NAME,
      .default_dir = data_dir / DEFAULT_DIR,
      .main_db = main_db,
      .data_dir = data_dir,
  };
}

// The absent data_dir is also the mark of test mode: validated_dir then skips its
// configuration-directory check, and restore_backup refuses to run.
BackupPaths BackupPaths::for_db(const std::filesystem::path& db) {
  return BackupPaths{
      .settings_file = spaces::with_suffix(db, SETTINGS_FILE),
      .auto_file = spaces::with_suffix(db, AUTO_FILE),
      .staging_dir = spaces::with_suffix(db, staging::STAGING_DIR_NAME),
      .default_dir = spaces::with_suffix(db, TEST_DEFAULT_DIR),
      .main_db = db,
      .data_dir = std::nullopt,
  };
}

}  // namespace quorvel::backup::coordinator
