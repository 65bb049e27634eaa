/*
 * Checks that a lock file has one lease at a time, between processes as well as within one, and
 * that the lock ends with its lease or its process while the file stays. A forked child plays the
 * rival process, and refusals are compared by their full message, path included.
 */
#include "spaces/writer_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include "spaces/space_files.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::spaces {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string held_text(const fs::path& lock) {
  return "另一个青札进程正在使用此数据目录(写者锁被占:" + lock.string() +
         ")——请先退出那个进程再启动";
}

TEST(WriterLeaseTest, AnotherProcessIsRefusedUntilTheHolderDies) {
  TempDir dir;
  fs::path lock = writer_lock_path(dir.path());
  // The lease must be taken before halt(), because that is what the parent waits for. A child that
  // fails to get it exits without halting, so the wait returns false and the test stops there.
  testing::Child holder([&](const testing::Child::Halt& halt) {
    auto lease = WriterLease::acquire(lock);
    if (!lease) ::_exit(3);
    halt();
  });
  ASSERT_TRUE(holder.wait_until_halted());

  auto refused = WriterLease::acquire(lock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, held_text(lock));
  // The refusal let go of its file: the holder still holds the lock.
  EXPECT_FALSE(WriterLease::acquire(lock).ok());

  holder.kill();  // a crash: the lock ends with the process, the file stays
  ASSERT_TRUE(fs::exists(lock));
  auto taken = WriterLease::acquire(lock);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  // Neither the killed holder nor the new one has written to the file.
  EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST(WriterLeaseTest, ASecondAcquisitionInTheSameProcessIsRefused) {
  TempDir dir;
  fs::path lock = writer_lock_path(dir.path());
  // The optional lets the test destroy this result at a chosen moment while the moved lease lives
  // on.
  std::optional<Result<WriterLease>> first(WriterLease::acquire(lock));
  ASSERT_TRUE(first->ok());
  auto second = WriterLease::acquire(lock);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, held_text(lock));

  WriterLease moved = std::move(**first);  // the lock travels with the lease
  // Destroying the moved-from lease must not release the lock that `moved` now holds.
  first.reset();
  EXPECT_FALSE(WriterLease::acquire(lock).ok());
}

TEST(WriterLeaseTest, DroppingTheLeaseReleasesItAndKeepsTheFile) {
  TempDir dir;
  fs::path lock = dir.file("e2e.sqlite3.writer.lock");
  testing::write_file(lock, "left by an older run");
  { ASSERT_TRUE(WriterLease::acquire(lock).ok()); }
  auto again = WriterLease::acquire(lock);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(testing::read_file(lock), "left by an older run");  // neither truncated nor written
}

TEST(WriterLeaseTest, AnUncreatableLockFileIsNamed) {
  TempDir dir;
  // The parent directory does not exist, so creating the file fails for any user.
  fs::path lock = dir.file("missing") / "writer.lock";
  auto refused = WriterLease::acquire(lock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "开写者锁文件失败 " + lock.string() + ":No such file or directory");
}

}  // namespace
}  // namespace quorvel::spaces
