/*
 * Pins where the two ways of building BackupPaths put the coordinator's files. Production puts the
 * settings under the config directory and staging and backups under the data directory, while test
 * mode derives all of them from the database path and leaves data_dir empty.
 */
#include "backup/coordinator/backup_paths.h"

#include <gtest/gtest.h>

namespace quorvel::backup::coordinator {
namespace {

TEST(BackupPathsTest, ProductionJoinsNamesToTheConfigAndDataDirectories) {
  BackupPaths paths = BackupPaths::production("/cfg", "/data", "/data/notebook.sqlite3");
  EXPECT_EQ(paths.settings_file, "/cfg/.backup.json");
  EXPECT_EQ(paths.auto_file, "/cfg/.backup-auto.json");
  EXPECT_EQ(paths.staging_dir, "/data/.backup-staging");
  EXPECT_EQ(paths.default_dir, "/data/backups");
  EXPECT_EQ(paths.main_db, "/data/notebook.sqlite3");
  EXPECT_EQ(paths.data_dir, std::optional<std::filesystem::path>("/data"));
}

// The suffix goes after the whole file name, extension included, so two databases in one directory
// get separate settings, staging and backups.
TEST(BackupPathsTest, TestModeAppendsEveryNameToTheDatabasePath) {
  BackupPaths paths = BackupPaths::for_db("/tmp/e2e/test.sqlite3");
  EXPECT_EQ(paths.settings_file, "/tmp/e2e/test.sqlite3.backup.json");
  EXPECT_EQ(paths.auto_file, "/tmp/e2e/test.sqlite3.backup-auto.json");
  EXPECT_EQ(paths.staging_dir, "/tmp/e2e/test.sqlite3.backup-staging");
  EXPECT_EQ(paths.default_dir, "/tmp/e2e/test.sqlite3.backups");
  EXPECT_EQ(paths.main_db, "/tmp/e2e/test.sqlite3");
  EXPECT_FALSE(paths.data_dir);  // test mode to the coordinator
}

}  // namespace
}  // namespace quorvel::backup::coordinator
