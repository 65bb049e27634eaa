// The owner of a plaintext snapshot in the staging directory: the directory
// it prepares, the file it names, and what its cleanup and its drop delete.
#include "backup/staging/snapshot_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/staging/sweep.h"
#include "spaces/space_files.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::backup::staging {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The guard is moved out of the result, which hands the duty to delete the snapshot to the caller.
// The check is an EXPECT because fatal assertions need a function that returns void.
SnapshotGuard armed(const fs::path& dir) {
  auto guard = SnapshotGuard::arm(dir);
  EXPECT_TRUE(guard.ok()) << guard.error().message;
  return std::move(guard).value();
}

// The list from sidecars starts with the snapshot itself, so this also creates the main file, not
// just its companions.
void write_all_four(const fs::path& path) {
  for (const fs::path& file : sidecars(path)) testing::write_file(file, "plaintext");
}

TEST(SnapshotGuardTest, ArmMakesThePrivateDirectoryAndNamesAnUncreatedSnapshot) {
  TempDir dir;
  // The test makes neither data nor the staging directory, so arm has to create both levels.
  const fs::path staging = dir.file("data") / ".backup-staging";
  SnapshotGuard guard = armed(staging);
  EXPECT_EQ(testing::mode_of(staging), 0700u);
  EXPECT_EQ(guard.path().parent_path(), staging);
  const std::string name = guard.path().filename().string();
  ASSERT_TRUE(name.ends_with(".sqlite3"));
  // The suffix .sqlite3 has 8 characters, and the rest must be a ULID. The assertion before it
  // makes sure that the subtraction can't wrap around.
  EXPECT_TRUE(spaces::is_ulid_name(name.substr(0, name.size() - 8))) << name;
  EXPECT_FALSE(fs::exists(guard.path()));
  EXPECT_FALSE(guard.done());
  // Each call draws a new name, so two guards in one directory don't share a snapshot.
  EXPECT_NE(armed(staging).path(), guard.path());

  // A directory that already exists with wider permissions is narrowed, not accepted as it is.
  fs::permissions(staging, fs::perms(0755));
  (void)armed(staging);
  EXPECT_EQ(testing::mode_of(staging), 0700u);
}

TEST(SnapshotGuardTest, ArmRefusesAStagingPathThatIsNotARealDirectory) {
  TempDir dir;
  fs::create_directory(dir.file("elsewhere"));
  // The link leads to a real directory, so a check that followed links would accept it.
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("link"));
  testing::write_file(dir.file("file"));
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"link", dir.file("link").string() +
                   " 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本"},
      {"file", "建备份暂存目录失败 " + dir.file("file").string() + ":Not a directory"},
  };
  for (const Case& c : cases) {
    auto guard = SnapshotGuard::arm(dir.file(c.name));
    ASSERT_FALSE(guard.ok()) << c.name;
    EXPECT_EQ(guard.error().message, c.error);
  }
  // Nothing was created through the link.
  EXPECT_TRUE(testing::names_in(dir.file("elsewhere")).empty());
}

// Callers may index the result: the cleanup test takes element 2 as the -wal file.
TEST(SnapshotGuardTest, SidecarsAreTheFileAndSqlitesThreeCompanionsInOrder) {
  const auto paths = sidecars("/s/01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3");
  EXPECT_EQ(paths[0], "/s/01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3");
  EXPECT_EQ(paths[1], "/s/01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3-journal");
  EXPECT_EQ(paths[2], "/s/01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3-wal");
  EXPECT_EQ(paths[3], "/s/01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3-shm");
}

TEST(SnapshotGuardTest, TheSnapshotIsPrivateFromItsCreationAndHardenedAgain) {
  TempDir dir;
  SnapshotGuard guard = armed(dir.path());
  // The mask belongs to the whole process, so it is put back before any assertion can leave the
  // test. With a mask of 0 the mode on disk is the one asked for at creation.
  const mode_t old_mask = ::umask(0);  // even without a mask to narrow it
  Status created = create_snapshot_file(guard.path());
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(testing::mode_of(guard.path()), 0600u);
  EXPECT_EQ(fs::file_size(guard.path()), 0u);
  // Never over a file that is there.
  Status again = create_snapshot_file(guard.path());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "建明文快照失败 " + guard.path().string() + ":File exists");

  // Widened by hand, so that the 0600 below can only come from harden_snapshot.
  fs::permissions(guard.path(), fs::perms(0644));
  ASSERT_TRUE(harden_snapshot(guard.path()).ok());
  EXPECT_EQ(testing::mode_of(guard.path()), 0600u);
  Status missing = harden_snapshot(dir.file("gone.sqlite3"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "收紧明文快照权限失败 " + dir.file("gone.sqlite3").string() + ":No such file or directory");
}

TEST(SnapshotGuardTest, CleanupDeletesWhatIsThereAndReportsWhatStays) {
  TempDir dir;
  {
    // Absent files count as deleted, so a guard whose snapshot was never created cleans up without
    // an error and is done.
    SnapshotGuard never_created = armed(dir.path());
    ASSERT_TRUE(never_created.cleanup().ok());
    EXPECT_TRUE(never_created.done());
  }
  SnapshotGuard guard = armed(dir.path());
  write_all_four(guard.path());
  // A non-empty directory at the -wal name: the one thing left.
  const fs::path wal = sidecars(guard.path())[2];
  fs::remove(wal);
  fs::create_directory(wal);
  testing::write_file(wal / "inside");
  Status cleaned = guard.cleanup();
  ASSERT_FALSE(cleaned.ok());
  EXPECT_EQ(cleaned.error().message, "明文临时快照删不掉(1 处),盘上留着**明文数据库副本**:" + wal.string() +
                                         " —— Is a directory");
  // A failed cleanup leaves the guard responsible, so it can be called again once the obstacle is
  // gone.
  EXPECT_FALSE(guard.done());
  // The -shm file comes after -wal in the list and is gone too, so one failure doesn't stop the
  // cleanup.
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{wal.filename().string()});

  fs::remove_all(wal);
  ASSERT_TRUE(guard.cleanup().ok());
  EXPECT_TRUE(guard.done());
  // The sweep of the whole directory agrees that no copy is left.
  EXPECT_TRUE(is_clean(sweep(dir.path())));
}

// The drop works as a last resort for every early exit, while a done guard must keep its hands off
// the name, which may belong to someone else by then.
TEST(SnapshotGuardTest, ADroppedGuardDeletesItsFilesUnlessItIsDone) {
  TempDir dir;
  {
    SnapshotGuard guard = armed(dir.path());
    write_all_four(guard.path());
  }
  EXPECT_TRUE(testing::names_in(dir.path()).empty());

  // A done guard leaves alone a file that appeared at its name later.
  SnapshotGuard done = armed(dir.path());
  const fs::path later = done.path();
  ASSERT_TRUE(done.cleanup().ok());
  testing::write_file(later, "someone else's");
  { SnapshotGuard moved = std::move(done); }
  EXPECT_TRUE(fs::exists(later));

  // A guard moved away owns nothing; the one it moved to deletes on drop.
  fs::path moved_path;
  {
    SnapshotGuard first = armed(dir.path());
    moved_path = first.path();
    write_all_four(moved_path);
    // Both guards end at the closing brace, second before first. The second deletes the files and
    // the first, moved from, does nothing.
    SnapshotGuard second = std::move(first);
    // The move alone must not delete anything.
    EXPECT_TRUE(fs::exists(moved_path));
  }
  EXPECT_FALSE(fs::exists(moved_path));
}

}  // namespace
}  // namespace quorvel::backup::staging
