/*
 * Checks what sweep deletes from the staging directory, what it leaves, and how its verdict reads
 * as text. The answer is Clean, or Dirty with the number removed, the entries that could not be
 * deleted and the ones not recognised. Name and file type decide together: a regular file with a
 * ULID name, .sqlite3 and at most one companion suffix goes, other entries stay and are reported.
 * A failed directory read doesn't end the sweep, but it does keep the verdict from being Clean.
 */
#include "backup/staging/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "spaces/spaces_fixture.h"

namespace quorvel::backup::staging {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* SNAPSHOT = "01JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3";

// A report is this head, the three counts, the warning, and then one line per entry.
const char* const DIRTY_HEAD = "备份暂存区没清干净(已清 ";
const char* const DIRTY_WARNING = "⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。";

TEST(StagingSweepTest, AMissingDirectoryIsClean) {
  TempDir dir;
  Cleanliness result = sweep(dir.file(".backup-staging"));
  EXPECT_TRUE(is_clean(result));
  EXPECT_EQ(display_text(result), "备份暂存区干净");
  // A sweep must not create the directory it looks for.
  EXPECT_FALSE(fs::exists(dir.file(".backup-staging")));
}

TEST(StagingSweepTest, PlaintextCopiesAndTheirCompanionsAreDeleted) {
  TempDir dir;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    testing::write_file(dir.file(std::string(SNAPSHOT) + suffix), "plaintext");
  }
  // Copies that were found and deleted still give Clean; Dirty is kept for something left over or
  // unread.
  EXPECT_EQ(sweep(dir.path()), Cleanliness(Clean{}));
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(StagingSweepTest, EntriesThatAreNotOursStayAndAreListed) {
  TempDir outside;
  testing::write_file(outside.file("target"), "not ours");
  TempDir dir;
  testing::write_file(dir.file("notes.txt"));
  // A directory is not deleted even under a fitting name.
  fs::create_directory(dir.file("01JF3M9Q4X7G8H2K5N6P8R0T1W.sqlite3"));
  // A ULID holds 128 bits in 26 base-32 characters, so its first character can't exceed 7, and 8
  // makes the name foreign.
  testing::write_file(dir.file("81JF3M9Q4X7G8H2K5N6P8R0T1V.sqlite3"));
  fs::create_symlink(outside.file("target"), dir.file("01JF3M9Q4X7G8H2K5N6P8R0T1X.sqlite3"));
  // Only one companion suffix is allowed, so this name with two of them is not ours.
  testing::write_file(dir.file(std::string(SNAPSHOT) + "-wal-shm"));
  testing::write_file(dir.file(SNAPSHOT));
  // Taken before the sweep, so it still includes the snapshot, which is erased from the expected
  // set below: 6 entries, 1 removed, 5 listed.
  const std::set<std::string> strangers = testing::names_in(dir.path());

  Cleanliness result = sweep(dir.path());
  ASSERT_TRUE(std::holds_alternative<Dirty>(result));
  Dirty dirty = std::get<Dirty>(result);
  EXPECT_EQ(dirty.removed, 1u);
  EXPECT_TRUE(dirty.undeletable.empty());
  std::set<std::string> listed;
  for (const fs::path& path : dirty.unrecognised) listed.insert(path.filename().string());
  std::set<std::string> expected = strangers;
  expected.erase(SNAPSHOT);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(testing::names_in(dir.path()), expected);
  // The symlink was neither followed nor used to delete its target.
  EXPECT_EQ(testing::read_file(outside.file("target")), "not ours");

  std::string text = display_text(result);
  EXPECT_TRUE(text.starts_with(std::string(DIRTY_HEAD) + "1 个):0 个删不掉、5 个不认识。" + DIRTY_WARNING)) << text;
  for (const fs::path& path : dirty.unrecognised) {
    EXPECT_NE(text.find("\n  不认识:" + path.string()), std::string::npos) << path;
  }
}

TEST(StagingSweepTest, AStagingPathThatIsNoRealDirectoryIsNotFollowed) {
  TempDir outside;
  testing::write_file(outside.file(SNAPSHOT), "behind the link");
  TempDir dir;
  fs::path link = dir.file(".backup-staging");
  fs::create_directory_symlink(outside.path(), link);
  const std::string not_real =
      link.string() + " 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本";

  EXPECT_EQ(ensure_real_dir(link).error().message, not_real);
  Cleanliness result = sweep(link);
  // The link itself is reported as undeletable, with the same text that ensure_real_dir gives and
  // nothing removed.
  EXPECT_EQ(result, Cleanliness(Dirty{0, {{link, not_real}}, {}}));
  EXPECT_EQ(testing::read_file(outside.file(SNAPSHOT)), "behind the link");
  EXPECT_TRUE(ensure_real_dir(outside.path()).ok());
}

TEST(StagingSweepTest, EntriesAfterAnUnreadableOneAreStillSwept) {
  const std::string unreadable = "读目录项失败:" + std::string(std::strerror(EIO));
  const struct {
    const char* what;
    // Gets the number of a directory read, counted from 0, and tells whether that read fails.
    std::function<bool(size_t)> fails;
    size_t failed_reads;
  } cases[] = {
      {"one read fails among the files", [](size_t read) { return read == 2; }, 1},
      {"the first read and a later one fail", [](size_t read) { return read == 0 || read == 4; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      testing::write_file(dir.file(std::string(SNAPSHOT) + suffix), "plaintext");
    }
    Cleanliness result = sweep_failing_reads_for_testing(dir.path(), c.fails, EIO);
    EXPECT_TRUE(testing::names_in(dir.path()).empty()) << "every plaintext copy is deleted";
    // Each failed read adds one item naming the directory, since the entry's own name is unknown.
    // All 4 files are still removed, so a failed read costs no entry.
    EXPECT_EQ(result, Cleanliness(Dirty{4, std::vector<Undeletable>(c.failed_reads, {dir.path(), unreadable}), {}}));
  }
}

TEST(StagingSweepTest, TheReportListsUndeletableEntriesThenStrangers) {
  // The counts in the text come from the list lengths, 2 and 1, and the items keep their order
  // within each list.
  Dirty dirty{2, {{"/s/A.sqlite3", "Permission denied"}, {"/s", "读目录项失败:Input/output error"}}, {"/s/x"}};
  EXPECT_EQ(display_text(dirty),
            std::string(DIRTY_HEAD) + "2 个):2 个删不掉、1 个不认识。" + DIRTY_WARNING +
                "\n  删不掉:/s/A.sqlite3 —— Permission denied"
                "\n  删不掉:/s —— 读目录项失败:Input/output error"
                "\n  不认识:/s/x");
}

}  // namespace
}  // namespace quorvel::backup::staging
