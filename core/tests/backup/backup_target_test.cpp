// The backup directory's file steps: taking a final name without ever
// replacing a file, by each way the system may offer, and the check that
// the directory exists and takes a new file.
#include <gtest/gtest.h>

#include "backup/engine/backup_all.h"
#include "backup/file_io.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RenameNoReplace, EveryWayMovesToAFreeNameAndNeverOverATakenOne) {
  // Each way is forced in turn, so the fallbacks are tested even where the system would offer the
  // first one.
  for (io::NoReplace how : {io::NoReplace::Rename2, io::NoReplace::Link, io::NoReplace::CheckedRename}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir dir;
    testing::write_file(dir.file("partial"), "new");
    ASSERT_EQ(io::rename_noreplace_by(how, dir.file("partial"), dir.file("final")), 0);
    // The old name must be gone as well. Linking creates the new name first, so a forgotten unlink
    // would leave both.
    EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{"final"});
    EXPECT_EQ(testing::read_file(dir.file("final")), "new");

    testing::write_file(dir.file("partial"), "newer");
    fs::create_directory(dir.file("a dir"));
    // A check that follows links would find nothing at this name and call it free. The link itself
    // takes the name, so the answer must be EEXIST.
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    for (const char* taken : {"final", "a dir", "dangling"}) {
      EXPECT_EQ(io::rename_noreplace_by(how, dir.file("partial"), dir.file(taken)), EEXIST) << taken;
    }
    EXPECT_EQ(testing::read_file(dir.file("final")), "new");
    EXPECT_EQ(testing::read_file(dir.file("partial")), "newer");
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  }
  TempDir dir;
  testing::write_file(dir.file("partial"), "x");
  testing::write_file(dir.file("final"), "kept");
  // Here the function picks the way itself, and the same promise has to hold.
  EXPECT_EQ(io::rename_noreplace(dir.file("partial"), dir.file("final")), EEXIST);
  EXPECT_EQ(io::rename_noreplace(dir.file("partial"), dir.file("free")), 0);
  EXPECT_EQ(testing::names_in(dir.path()), (std::set<std::string>{"final", "free"}));
}

TEST(PrepareTarget, MakesTheDirectoryAndLeavesNothingOfItsProbe) {
  TempDir dir;
  // Two parents are missing as well, so the whole chain has to be created.
  const fs::path target = dir.file("a") / "b" / "backups";
  testing::write_file(dir.file("stray.qvbak-partial-x"));
  ASSERT_TRUE(engine::prepare_target(target).ok());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(testing::names_in(target).empty());
  // A killed run's leftovers are the batch's to remove, not this check's.
  testing::write_file(target / ".qvbak-partial-01JF3M9Q4X7G8H2K5N6P8R0T1V");
  testing::write_file(target / ".qvbak-write-probe-01JF3M9Q4X7G8H2K5N6P8R0T1V");
  ASSERT_TRUE(engine::prepare_target(target).ok());
  // Both old files survive and the check's own probe is gone. The old probe's name also shows that
  // the check does not clean up by pattern.
  EXPECT_EQ(testing::names_in(target).size(), 2u);
}

TEST(PrepareTarget, FailuresStopTheBatchWithTheTargetDirText) {
  TempDir dir;
  testing::write_file(dir.file("file"));
  struct Case {
    fs::path dir;
    std::string text;
  };
  // The first case fails at creation, because a regular file stands where a parent directory is
  // needed. The second directory exists, so creation passes and the probe file fails; its system
  // text is left out of the comparison.
  const Case cases[] = {
      {dir.file("file") / "backups", "建不出 " + (dir.file("file") / "backups").string() + ":Not a directory"},
      // A directory that exists and takes no new file, whoever asks.
      {"/proc/self/fdinfo", "写不进 /proc/self/fdinfo:"},
  };
  for (const Case& c : cases) {
    auto prepared = engine::prepare_target(c.dir);
    ASSERT_FALSE(prepared.ok()) << c.dir;
    EXPECT_EQ(prepared.error().kind, engine::BatchFatal::Kind::TargetDir);
    EXPECT_TRUE(prepared.error().text.starts_with(c.text)) << prepared.error().text;
    // The kind supplies the opening words and the detail follows unchanged.
    EXPECT_EQ(prepared.error().display_text(), "备份目录不可用,整批停下:" + prepared.error().text);
  }
}

TEST(BatchFatalText, EachKindHasItsSentence) {
  using engine::BatchFatal;
  EXPECT_EQ((BatchFatal{BatchFatal::Kind::Staging, "x"}).display_text(), "备份暂存区有问题,整批停下:x");
  EXPECT_EQ((BatchFatal{BatchFatal::Kind::PlaintextUndeletable, "x"}).display_text(),
            "明文临时文件删不掉,整批停下(不再产生新的明文副本):x");
}

}  // namespace
}  // namespace quorvel::backup
