/*
 * Covers the two ways a space is reset: main is deleted and rebuilt in place, while a space with a
 * ULID id just has its files removed. The main reset writes the marker `.reset-main.journal`
 * before deleting the old database and removes it last. A start that finds the marker therefore
 * runs the whole reset again through resume_main_reset, and one that finds none changes nothing.
 * The tests tell a rebuilt database from the old one by its device id.
 */
#include "spaces/reset.h"

#include <gtest/gtest.h>

#include "spaces/create.h"
#include "spaces/descriptor.h"
#include "spaces/reset_steps.h"
#include "spaces/space_files.h"
#include "spaces/spaces_fixture.h"
#include "spaces/sweep.h"

namespace quorvel::spaces {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* RESET_ULID_A = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
// Differs from the first id in the last character only, so a match on anything less than the full
// id would hit the wrong space.
constexpr const char* RESET_ULID_B = "01HZX3K4M5N6P7Q8R9S0T1V2W4";

// A main space in use: a name, a note, its companions beside it.
std::string used_main(const TempDir& dir) {
  // The device id is returned because it lets a test tell this database from a rebuilt one.
  std::string device = testing::make_space_db(
      dir.file("notebook.sqlite3"), "INSERT INTO space_profile (key, name) VALUES ('profile', '旧')");
  testing::write_file(dir.file("notebook.sqlite3-wal"));
  testing::write_file(dir.file("notebook.sqlite3-shm"));
  return device;
}

// The main database is fresh: valid, nameless, without ops, and not `old`.
void expect_fresh_main(const TempDir& dir, const std::vector<std::string>& not_devices) {
  auto main = read_descriptor("main", dir.file("notebook.sqlite3"));
  ASSERT_TRUE(main.ok()) << main.error().message;
  EXPECT_FALSE(main->name);
  // Takes a list because a reset interrupted after publishing leaves two earlier databases to rule
  // out: the original and the first rebuild.
  for (const std::string& device : not_devices) EXPECT_NE(main->device_id, device);
  db::Connection conn = testing::open_plain(dir.file("notebook.sqlite3"));
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(ResetMainTest, RebuildsAFreshMainAndRemovesTheMarker) {
  TempDir dir;
  std::string old_device = used_main(dir);
  // A staging file left by an earlier build of main must not block the rebuild, and it has to be
  // gone from the listing afterwards.
  testing::write_file(dir.file(".creating-main.sqlite3"));
  testing::write_file(dir.file("writer.lock"));
  fs::path other = dir.file(std::string(RESET_ULID_A) + ".sqlite3");
  testing::write_file(other, "another space");

  auto fresh = reset_main_files(dir.path());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(*fresh, dir.file("notebook.sqlite3"));
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::set<std::string>{"notebook.sqlite3", "writer.lock", other.filename().string()}));
  expect_fresh_main(dir, {old_device});
  EXPECT_EQ(testing::read_file(other), "another space");
}

TEST(ResetMainTest, ResumingWithoutAMarkerTouchesNothing) {
  TempDir dir;
  used_main(dir);
  std::string before = testing::read_file(dir.file("notebook.sqlite3"));
  auto resumed = resume_main_reset(dir.path());
  ASSERT_TRUE(resumed.ok());
  // An ok result holding false means there was nothing to resume; true means a reset was carried
  // out.
  EXPECT_FALSE(*resumed);
  EXPECT_EQ(testing::read_file(dir.file("notebook.sqlite3")), before);
  EXPECT_TRUE(fs::exists(dir.file("notebook.sqlite3-wal")));
}

TEST(ResetMainTest, AMarkerMakesTheNextStartFinishTheReset) {
  struct Case {
    const char* what;
    bool old_main_intact;
  } cases[] = {{"marker beside the old main", true}, {"marker beside a fresh main", false}};
  // The marker is empty and does not say how far the reset got. Even a main that is already fresh
  // is therefore rebuilt, which shows as a changed device id in the second case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string device = c.old_main_intact ? used_main(dir) : testing::make_space_db(dir.file("notebook.sqlite3"));
    testing::write_file(dir.file(".reset-main.journal"));
    auto resumed = resume_main_reset(dir.path());
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_TRUE(*resumed);
    EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{"notebook.sqlite3"});
    expect_fresh_main(dir, {device});
  }
}

TEST(ResetMainTest, AnUndeletableMainFailsAndKeepsTheMarker) {
  TempDir dir;
  // A directory under the database name makes unlink fail with "Is a directory", which simulates
  // an old main that cannot be deleted.
  fs::create_directory(dir.file("notebook.sqlite3"));
  testing::write_file(dir.file("notebook.sqlite3") / "inside");
  auto refused = reset_main_files(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "删旧主库失败 " + dir.file("notebook.sqlite3").string() + ":Is a directory");
  // The marker has to outlive the failure, otherwise the next start would take the half-done reset
  // for a finished one.
  EXPECT_TRUE(fs::exists(dir.file(".reset-main.journal")));

  auto resumed = resume_main_reset(dir.path());
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message, refused.error().message);
}

TEST(ResetMainTest, AnUnwritableMarkerDeletesNothing) {
  TempDir dir;
  used_main(dir);
  // A directory in the marker's place keeps it from being written. The old main and its log must
  // then be untouched, since a crash during unmarked deletion could not be resumed.
  fs::create_directory(dir.file(".reset-main.journal"));
  auto refused = reset_main_files(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "写重置 journal 失败 " +
                                         dir.file(".reset-main.journal").string() + ":Is a directory");
  EXPECT_TRUE(fs::exists(dir.file("notebook.sqlite3-wal")));
  EXPECT_TRUE(read_descriptor("main", dir.file("notebook.sqlite3"))->name.has_value());
}

TEST(ResetMainTest, ACrashAtAnyStepEndsWithOneFreshMainAtTheNextStart) {
  using reset_steps::Step;
  // The child is killed right after the given step, so the three runs cover a crash with the old
  // main intact, with no main, and with a new main still marked.
  for (Step stop_after : {Step::MarkerWritten, Step::OldFilesDeleted, Step::NewDbPublished}) {
    SCOPED_TRACE(static_cast<int>(stop_after));
    TempDir dir;
    std::string old_device = used_main(dir);
    testing::Child resetter([&](const testing::Child::Halt& halt) {
      (void)reset_steps::reset_main_files(dir.path(), [&](Step step) {
        if (step == stop_after) halt();
      });
    });
    ASSERT_TRUE(resetter.wait_until_halted());
    resetter.kill();
    // Holds at all three points, even after publishing, because removing the marker is the last
    // step.
    ASSERT_TRUE(fs::exists(dir.file(".reset-main.journal")));
    std::vector<std::string> seen = {old_device};
    if (stop_after == Step::NewDbPublished) {
      // At this point a first rebuild already exists with its own device id. The resumed reset
      // replaces it as well, so the final main must differ from both.
      seen.push_back(read_descriptor("main", dir.file("notebook.sqlite3"))->device_id);
    }

    // The next start: sweeps, then finishes the reset.
    sweep_stale_creating(dir.path());
    auto resumed = resume_main_reset(dir.path());
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_TRUE(*resumed);
    EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{"notebook.sqlite3"});
    expect_fresh_main(dir, seen);
    // The marker is gone now, so a further start leaves the new main alone.
    EXPECT_FALSE(*resume_main_reset(dir.path()));
  }
}

TEST(ResetSpaceFilesTest, RemovesTheSpaceAndItsCompanionsOnly) {
  TempDir dir;
  for (const std::string& name : std::vector<std::string>{std::string(RESET_ULID_A) + ".sqlite3", std::string(RESET_ULID_A) + ".sqlite3-wal",
                           std::string(RESET_ULID_A) + ".sqlite3-shm", std::string(RESET_ULID_B) + ".sqlite3",
                           std::string("notebook.sqlite3")}) {
    testing::write_file(dir.file(name));
  }
  ASSERT_TRUE(reset_space_files(dir.path(), RESET_ULID_A).ok());
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::set<std::string>{std::string(RESET_ULID_B) + ".sqlite3", "notebook.sqlite3"}));
  // Already gone: a reset can be repeated.
  EXPECT_TRUE(reset_space_files(dir.path(), RESET_ULID_A).ok());
}

TEST(ResetSpaceFilesTest, RefusesMainAndNonCanonicalIds) {
  TempDir dir;
  testing::write_file(dir.file("notebook.sqlite3"));
  // This file matches the lower-case id exactly, so the refusal must come from the form of the id
  // and not from a missing file.
  testing::write_file(dir.file("01hzx3k4m5n6p7q8r9s0t1v2w3.sqlite3"));
  struct Case {
    std::string id;
    std::string expected;
  } cases[] = {
      {"main", "main 空间走 reset_main_files(原地重建空库,不可摘除)"},
      {"01hzx3k4m5n6p7q8r9s0t1v2w3", "空间 id 形态不对:01hzx3k4m5n6p7q8r9s0t1v2w3"},
      {"../notebook", "空间 id 形态不对:../notebook"},
  };
  // Main is turned away with a pointer to its own reset, since it must be rebuilt and not removed.
  // An id such as `../notebook` would lead out of the directory if it were joined to the path
  // unchecked.
  for (const auto& c : cases) {
    Status refused = reset_space_files(dir.path(), c.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.expected);
  }
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::set<std::string>{"notebook.sqlite3", "01hzx3k4m5n6p7q8r9s0t1v2w3.sqlite3"}));
}

TEST(ResetSpaceFilesTest, AnUndeletableCompanionIsNamed) {
  TempDir dir;
  fs::path wal = dir.file(std::string(RESET_ULID_A) + ".sqlite3-wal");
  // The directory is empty, yet unlink refuses it all the same. The space's database does not
  // exist here, and that is no error; only the companion is reported, under its own wording.
  fs::create_directory(wal);
  Status refused = reset_space_files(dir.path(), RESET_ULID_A);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "删空间附属文件失败 " + wal.string() + ":Is a directory");
}

}  // namespace
}  // namespace quorvel::spaces
