/*
 * Checks a sweep that deletes stale files from one directory by name prefix and returns an outcome
 * with a printable report. The tests build a temporary directory, run the sweep, then compare
 * three views of the result: the outcome variant, the exact report text and the names left on
 * disk. The outcome is clean, incomplete (with removal failures and unreadable entries counted
 * apart) or a failed scan. Read errors are injected through a testing entry point that asks a
 * predicate about each read. The last test fills in the incomplete record by hand, so its wording
 * is checked with no directory involved.
 */
#include "sync/transport/boot/boot_sweep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>

#include "base/dir_walk.h"
#include "support/temp_dir.h"

namespace quorvel::sync::transport {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The temporary stream closes at the end of the statement, so the file is complete on disk before
// the sweep runs.
void make_file(const fs::path& path) { std::ofstream(path) << "plaintext"; }

// Directory iteration has no fixed order; a set makes the comparison independent of it.
// Subdirectories are listed by name but not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A name equal to the bare prefix "boot-recv-" counts as a match and is removed. The near misses
// lack the final hyphen, differ in case or carry the prefix further in, so matching is
// case-sensitive and anchored at the start.
TEST(BootSweepTest, RemovesOnlySnapshotFiles) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    uint64_t removed;
    std::set<std::string> left;
  } cases[] = {
      {"empty directory", {}, 0, {}},
      {"both prefixes",
       {"boot-snapshot-01J.sqlite3", "boot-recv-01K.sqlite3", "boot-recv-"},
       3,
       {}},
      {"near misses stay",
       {"boot-snapshot", "boot-recv", "Boot-recv-x", "notebook.sqlite3", "x-boot-recv-y"},
       0,
       {"boot-snapshot", "boot-recv", "Boot-recv-x", "notebook.sqlite3", "x-boot-recv-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& name : c.files) make_file(dir.file(name));
    const BootSweep sweep = sweep_stale_boot_files(dir.path());
    // Must be fatal: std::get on the next line throws if the outcome holds another alternative.
    ASSERT_TRUE(sweep.is_clean()) << sweep.report();
    EXPECT_EQ(std::get<BootSweepClean>(sweep.outcome).removed, c.removed);
    EXPECT_EQ(sweep.report(), "引导快照残留已清干净(这趟删了 " + std::to_string(c.removed) + " 个)");
    EXPECT_EQ(names_in(dir.path()), c.left);
  }
}

// One entry that can't be removed doesn't stop the sweep: both plain files still go. The expected
// reason is EISDIR, which Linux gives for unlinking a directory, so the text is bound to that
// platform.
TEST(BootSweepTest, ADirectoryOfSnapshotNameIsReportedAndKept) {
  TempDir dir;
  make_file(dir.file("boot-recv-a"));
  make_file(dir.file("boot-snapshot-b"));
  const fs::path stuck = dir.file("boot-snapshot-dir");
  fs::create_directory(stuck);
  make_file(stuck / "boot-recv-inner");  // one level only: never looked at

  const BootSweep sweep = sweep_stale_boot_files(dir.path());
  ASSERT_FALSE(sweep.is_clean());
  EXPECT_EQ(sweep.report(),
            "引导快照清扫没做干净(这趟删了 2 个):1 项删不掉 —— 它们可能是**明文数据库的完整或半截残留**,"
            "建议手工删除。\n  " +
                stuck.string() + " —— 删不掉:" + std::strerror(EISDIR));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"boot-snapshot-dir"});
  EXPECT_EQ(names_in(stuck), std::set<std::string>{"boot-recv-inner"});
}

// Directories serve as removals that reliably fail. The list is capped at eight, while the
// headline still gives the full total: 8 listed + 2 unlisted = 10.
TEST(BootSweepTest, TenFailuresListEightAndCountTheRest) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) fs::create_directory(dir.file("boot-snapshot-" + std::to_string(i)));
  const BootSweep sweep = sweep_stale_boot_files(dir.path());
  const std::string report = sweep.report();
  const auto& incomplete = std::get<BootSweepIncomplete>(sweep.outcome);
  EXPECT_EQ(incomplete.failures.size(), 8u);
  EXPECT_EQ(incomplete.unlisted, 2u);
  EXPECT_EQ(incomplete.removed, 0u);
  EXPECT_NE(report.find("(这趟删了 0 个):10 项删不掉 —— "), std::string::npos) << report;
  EXPECT_EQ(count_of(report, "\n  "), 9u) << report;  // 8 entries and the not-listed line
  EXPECT_TRUE(report.ends_with("\n  (另有 2 项未列出)")) << report;
  EXPECT_EQ(names_in(dir.path()).size(), 10u);
}

// A directory that can't be opened is a separate outcome from an incomplete sweep, because nothing
// is known about its contents.
TEST(BootSweepTest, AnUnlistableDirectoryIsAScanFailure) {
  TempDir dir;
  const fs::path missing = dir.file("no-such-dir");
  const BootSweep sweep = sweep_stale_boot_files(missing);
  ASSERT_TRUE(std::holds_alternative<BootSweepScanFailed>(sweep.outcome));
  EXPECT_EQ(sweep.report(), "引导快照目录没扫成,盘上有没有明文残留未知:" + missing.string() +
                                " —— 读目录失败:" + std::strerror(ENOENT));
}

TEST(BootSweepTest, AnUnreadableEntryIsCountedAndTheSweepGoesOn) {
  const struct {
    const char* what;
    // Receives the zero-based number of the read, counting failed reads as well.
    std::function<bool(size_t)> fails;
    uint64_t unreadable;
    bool all_removed;
  } cases[] = {
      {"one read fails among the files", [](size_t read) { return read == 2; }, 1, true},
      {"the first read and a later one fail", [](size_t read) { return read == 0 || read == 5; }, 2, true},
      // A stream that fails every read from some point on makes no
      // progress: the sweep ends after a bounded run of failures.
      {"every read fails from the fourth on", [](size_t read) { return read >= 3; }, kMaxFailedReadsInARow,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (int i = 0; i < 5; ++i) make_file(dir.file("boot-recv-" + std::to_string(i)));
    make_file(dir.file("notebook.sqlite3"));
    const BootSweep sweep = sweep_stale_boot_files_failing_reads_for_testing(dir.path(), c.fails, EIO);
    ASSERT_TRUE(std::holds_alternative<BootSweepIncomplete>(sweep.outcome)) << sweep.report();
    const auto& incomplete = std::get<BootSweepIncomplete>(sweep.outcome);
    EXPECT_EQ(incomplete.unreadable, c.unreadable);
    EXPECT_EQ(incomplete.first_unreadable_kind, std::optional<std::string>(std::strerror(EIO)));
    EXPECT_TRUE(incomplete.failures.empty());
    // A failed read doesn't lose an entry, so all five files still go. In the last case only reads
    // 0 to 2 succeed, and which files they reach depends on directory order, so the remaining
    // names aren't checked.
    if (c.all_removed) {
      EXPECT_EQ(incomplete.removed, 5u);
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notebook.sqlite3"});
    }
  }
}

TEST(BootSweepTest, ReportOfUnreadableEntries) {
  const std::string unreadable_tail =
      "⇒ 这一趟没扫全,不知道还有没有残留;⛔ 读不出的项拿不到文件名,别去动这个目录本身。";
  // With no removal failures the headline runs straight into the unreadable count, without a colon
  // or a list.
  BootSweepIncomplete only_unreadable;
  only_unreadable.removed = 1;
  only_unreadable.unreadable = 1;
  only_unreadable.first_unreadable_kind = "Input/output error";
  EXPECT_EQ(BootSweep{only_unreadable}.report(),
            "引导快照清扫没做干净(这趟删了 1 个)。另有 1 个目录项读不出(首个原因:Input/output error)" +
                unreadable_tail);

  // Leaves the removed count and the first reason unset: they print as 0 and 未知. The unreadable
  // sentence follows the last listed path on the same line.
  BootSweepIncomplete both;
  both.failures = {{"/b/boot-recv-x", "删不掉:Is a directory"}};
  both.unreadable = 2;
  EXPECT_EQ(BootSweep{both}.report(),
            "引导快照清扫没做干净(这趟删了 0 个):1 项删不掉 —— 它们可能是**明文数据库的完整或半截残留**,"
            "建议手工删除。\n  /b/boot-recv-x —— 删不掉:Is a directory。另有 2 个目录项读不出(首个原因:未知)" +
                unreadable_tail);
}

}  // namespace
}  // namespace quorvel::sync::transport
