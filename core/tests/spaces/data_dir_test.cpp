/*
 * Checks that ensure_data_dir creates missing parents, narrows an existing directory to owner-only
 * access while keeping its contents, and refuses a path that is a plain file.
 */
#include "spaces/data_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "spaces/spaces_fixture.h"

namespace quorvel::spaces {
namespace {

namespace fs = std::filesystem;

TEST(EnsureDataDirTest, CreatesOrTightensToOwnerOnly) {
  testing::TempDir root;
  fs::path fresh = root.file("a") / "b" / "data";
  ASSERT_TRUE(ensure_data_dir(fresh).ok());
  EXPECT_EQ(testing::mode_of(fresh), 0700u);

  fs::path open_dir = root.file("open");
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  testing::write_file(open_dir / "notebook.sqlite3", "kept");
  ASSERT_TRUE(ensure_data_dir(open_dir).ok());
  EXPECT_EQ(testing::mode_of(open_dir), 0700u);
  EXPECT_EQ(testing::read_file(open_dir / "notebook.sqlite3"), "kept");

  fs::path file = root.file("plain");
  testing::write_file(file);
  Status refused = ensure_data_dir(file);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(refused.error().message.rfind("建数据目录失败 " + file.string() + ":", 0), 0u);
}

}  // namespace
}  // namespace quorvel::spaces
