/*
 * Exercises building a space database under a temporary `.creating-` name and publishing it under
 * its final name, plus the start-up sweep that clears what an interrupted build leaves. The tests
 * judge the outcome largely by the complete set of names left in a temporary directory, so a stray
 * companion file fails them just as a wrong result does. The init callback given to
 * stage_and_publish runs when the staging file exists but the final name is not yet taken, and
 * that is where the tests inject a race, a failure, a swap or a killed process.
 */
#include "spaces/create.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "db/open.h"
#include "spaces/descriptor.h"
#include "spaces/space_files.h"
#include "spaces/spaces_fixture.h"
#include "spaces/sweep.h"

namespace quorvel::spaces {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A fixed id lets a test work out both names of a build beforehand: `.creating-<id>.sqlite3` while
// staging and `<id>.sqlite3` once published.
constexpr const char* CREATE_ULID_A = "01HZX3K4M5N6P7Q8R9S0T1V2W3";

// Succeeds without writing anything, for the cases where a name already on disk makes the publish
// fail whatever the content would be.
Status no_init(db::Connection&, clock::Clock&) { return {}; }

TEST(CreateSpaceTest, PublishesOneSelfContainedNamedFile) {
  TempDir dir;
  // The padding mixes ASCII spaces with U+3000, the ideographic space. Both have to be trimmed for
  // the stored name to equal the bare one expected below.
  auto created = create_space(dir.path(), "  读书会 \u3000");
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_TRUE(is_ulid_name(created->id));
  EXPECT_EQ(created->path, dir.file(created->id + ".sqlite3"));
  // Comparing the whole listing also shows that the staging name and any journal are gone after
  // publishing.
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{created->id + ".sqlite3"});
  EXPECT_EQ(testing::mode_of(created->path), 0600u);

  db::Connection conn = testing::open_plain(created->path);
  // With a rollback journal the committed content sits in the one database file, so a single name
  // is enough to publish it. In write-ahead mode some pages could still be in a `-wal` companion.
  EXPECT_EQ(testing::text_of(conn, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(testing::int_of(conn, "PRAGMA user_version"), 37);
  EXPECT_EQ(testing::text_of(conn, "SELECT name FROM space_profile WHERE key = 'profile'"), "读书会");
  // Setting the name is the one logged operation of a new space. A main database is created
  // without a name and therefore has an empty log.
  EXPECT_EQ(testing::text_of(conn, "SELECT entity || ' ' || kind FROM oplog"), "space set_field");
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM oplog"), 1);
  // text_of yields an optional, so this checks that a value is present, not which one.
  EXPECT_TRUE(testing::text_of(conn, "SELECT value FROM sync_meta WHERE key = 'last_hlc'"));
  // A locally created space belongs to no account yet, so none of the four account rows may exist.
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM sync_meta WHERE key IN "
                                  "('account_id', 'k_acc', 'device_key', 'server_url')"),
            0);

  // The published file is a valid space, and the first db::open switches it
  // to the write-ahead log.
  auto descriptor = read_descriptor(created->id, created->path);
  ASSERT_TRUE(descriptor.ok()) << descriptor.error().message;
  EXPECT_EQ(descriptor->name, "读书会");
  {
    auto opened = db::open(created->path.string());
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(testing::text_of(*opened, "PRAGMA journal_mode"), "wal");
  }

  auto second = create_space(dir.path(), "另一个");
  ASSERT_TRUE(second.ok());
  // Two spaces in the same directory must not share a device id, or their operations could not be
  // told apart by device.
  EXPECT_NE(read_descriptor(second->id, second->path)->device_id, descriptor->device_id);
}

TEST(CreateSpaceTest, ABlankNameCreatesNothing) {
  TempDir dir;
  // The second case would slip past a trim that knows only ASCII: U+3000 is three bytes in UTF-8
  // and would remain as a non-empty name.
  for (const char* blank : {"", " \t\n\u3000"}) {
    auto refused = create_space(dir.path(), blank);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "空间名不能为空");
  }
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(CreateMainDbTest, FreshMainHasNoNameAndNoOp) {
  TempDir dir;
  auto path = create_main_db(dir.path());
  ASSERT_TRUE(path.ok()) << path.error().message;
  // Main has a fixed file name, unlike other spaces, whose file is named after a generated id.
  EXPECT_EQ(*path, dir.file("notebook.sqlite3"));
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{"notebook.sqlite3"});
  db::Connection conn = testing::open_plain(*path);
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM space_profile"), 0);
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM oplog"), 0);
  // The six columns exist although the log is empty, so they come with the new database and not
  // through logged operations.
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM board_column"), 6);
  EXPECT_TRUE(is_ulid_name(*testing::text_of(conn, "SELECT value FROM sync_meta WHERE key = 'device_id'")));
}

TEST(StageAndPublishTest, NeverReplacesAnExistingFile) {
  TempDir dir;
  fs::path existing = dir.file(std::string(CREATE_ULID_A) + ".sqlite3");
  testing::write_file(existing, "someone's space");
  // The final name is taken before the build starts, which gives the "already exists" refusal. The
  // next test covers a name that appears later and is caught by another step.
  auto refused = stage_and_publish(dir.path(), CREATE_ULID_A, std::string(CREATE_ULID_A) + ".sqlite3", no_init);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "空间库文件已存在 " + existing.string() + "(撞名?)");
  EXPECT_EQ(testing::read_file(existing), "someone's space");
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{std::string(CREATE_ULID_A) + ".sqlite3"});
}

TEST(StageAndPublishTest, TheHardLinkRefusesANameThatAppearedMeanwhile) {
  TempDir dir;
  fs::path final_path = dir.file(std::string(CREATE_ULID_A) + ".sqlite3");
  fs::path staging = dir.file(std::string(".creating-") + CREATE_ULID_A + ".sqlite3");
  auto refused = stage_and_publish(dir.path(), CREATE_ULID_A, std::string(CREATE_ULID_A) + ".sqlite3",
                                   [&](db::Connection&, clock::Clock&) {
                                     // Creating the final name here puts it after the early
                                     // existence check. Only the hard link can still notice it,
                                     // because link fails with EEXIST where a rename would
                                     // silently replace the file.
                                     testing::write_file(final_path, "raced in");
                                     return Status{};
                                   });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "空间库归位失败 " + staging.string() + " → " + final_path.string() + ":File exists");
  EXPECT_EQ(testing::read_file(final_path), "raced in");
  // The failed publish has also removed its own staging file; just the file that won the race
  // remains.
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{std::string(CREATE_ULID_A) + ".sqlite3"});
}

TEST(StageAndPublishTest, ALeftoverStagingNameIsLeftForTheSweep) {
  TempDir dir;
  fs::path staging = dir.file(std::string(".creating-") + CREATE_ULID_A + ".sqlite3");
  testing::write_file(staging, "interrupted");
  // The staging file must be created exclusively: a name left from an earlier run gives "File
  // exists" and is neither reused nor deleted by this call.
  auto refused = stage_and_publish(dir.path(), CREATE_ULID_A, std::string(CREATE_ULID_A) + ".sqlite3", no_init);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "创建空间暂存库失败 " + staging.string() + ":File exists");
  EXPECT_EQ(testing::read_file(staging), "interrupted");

  sweep_stale_creating(dir.path());
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(StageAndPublishTest, AFailedBuildLeavesNoFile) {
  TempDir dir;
  auto refused = stage_and_publish(dir.path(), CREATE_ULID_A, std::string(CREATE_ULID_A) + ".sqlite3",
                                   [](db::Connection& conn, clock::Clock&) -> Status {
                                     // A failure halfway through a write transaction.
                                     (void)conn.exec("BEGIN; INSERT INTO space_profile (key, name) "
                                                     "VALUES ('profile', 'x')");
                                     return fail("初始化失败");
                                   });
  ASSERT_FALSE(refused.ok());
  // The callback's error comes back word for word, without a prefix from the publishing code.
  EXPECT_EQ(refused.error().message, "初始化失败");
  // The callback left its transaction open, so a rollback journal may have been on disk. An empty
  // listing means it went together with the staging database.
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(StageAndPublishTest, AStagingFileSwappedUnderTheBuildIsNeitherPublishedNorDeleted) {
  TempDir dir;
  fs::path staging = dir.file(std::string(".creating-") + CREATE_ULID_A + ".sqlite3");
  auto refused = stage_and_publish(dir.path(), CREATE_ULID_A, std::string(CREATE_ULID_A) + ".sqlite3",
                                   [&](db::Connection&, clock::Clock&) {
                                     // Writing to the staging path directly would keep the same
                                     // inode. Renaming another file over it makes the name point
                                     // to a different file while the build's connection still
                                     // holds the original.
                                     testing::write_file(dir.file("intruder"), "not ours");
                                     fs::rename(dir.file("intruder"), staging);
                                     return Status{};
                                   });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "空间暂存库在建库途中被替换(" + staging.string() + ")");
  // The file now under the staging name was not made by this build, so the cleanup on failure must
  // leave it alone.
  EXPECT_EQ(testing::read_file(staging), "not ours");
  EXPECT_FALSE(fs::exists(dir.file(std::string(CREATE_ULID_A) + ".sqlite3")));
}

TEST(StageAndPublishTest, ACrashDuringTheBuildLeavesOnlyAStagingNameForTheSweep) {
  TempDir dir;
  // The child process is killed while it waits inside the callback, so none of the cleanup in
  // stage_and_publish gets to run, as in a real crash.
  testing::Child builder([&](const testing::Child::Halt& halt) {
    (void)stage_and_publish(dir.path(), CREATE_ULID_A, std::string(CREATE_ULID_A) + ".sqlite3",
                            [&](db::Connection&, clock::Clock&) {
                              halt();
                              return Status{};
                            });
  });
  ASSERT_TRUE(builder.wait_until_halted());
  builder.kill();
  EXPECT_EQ(testing::names_in(dir.path()),
            std::set<std::string>{std::string(".creating-") + CREATE_ULID_A + ".sqlite3"});
  sweep_stale_creating(dir.path());
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

// --- the start-up sweep -------------------------------------------------------------

TEST(SweepStaleCreatingTest, RemovesStagingNamesAndOrphanedCompanionsOnly) {
  TempDir dir;
  testing::make_space_db(dir.file("notebook.sqlite3"));
  // This log has its database beside it and may hold transactions not yet copied into it, so the
  // sweep must leave it alone.
  testing::write_file(dir.file("notebook.sqlite3-wal"), "committed pages");
  testing::write_file(dir.file("notebook.sqlite3-shm"));
  // These must go: names starting with `.creating-`, whatever their suffix, and `-wal` or `-shm`
  // files whose database is absent.
  for (const std::string& name : std::vector<std::string>{".creating-main.sqlite3", ".creating-main.sqlite3-journal",
                           std::string(".creating-") + CREATE_ULID_A + ".sqlite3-wal",
                           std::string(CREATE_ULID_A) + ".sqlite3-wal", std::string(CREATE_ULID_A) + ".sqlite3-shm",
                           std::string("gone.sqlite3-wal")}) {
    testing::write_file(dir.file(name));
  }
  // These must stay. A bare `-wal` has no database name in front of it, and a `-journal` without
  // its database does not count as an orphan the way `-wal` and `-shm` do.
  for (const std::string& name : std::vector<std::string>{"writer.lock", ".reset-main.journal", "-wal", "notes.txt",
                           std::string(CREATE_ULID_A) + ".sqlite3-journal"}) {
    testing::write_file(dir.file(name));
  }
  fs::create_directory(dir.file(".boot"));

  sweep_stale_creating(dir.path());
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::set<std::string>{"notebook.sqlite3", "notebook.sqlite3-wal", "notebook.sqlite3-shm",
                                   "writer.lock", ".reset-main.journal", "-wal", "notes.txt",
                                   std::string(CREATE_ULID_A) + ".sqlite3-journal", ".boot"}));
  EXPECT_EQ(testing::read_file(dir.file("notebook.sqlite3-wal")), "committed pages");
}

TEST(SweepStaleCreatingTest, KeepsTheLogOfADatabaseWhoseMetadataCannotBeRead) {
  TempDir dir;
  // A database name that exists but cannot be examined (a symbolic link
  // loop): its log may hold committed transactions and must stay.
  fs::create_symlink(dir.file("notebook.sqlite3"), dir.file("notebook.sqlite3"));
  testing::write_file(dir.file("notebook.sqlite3-wal"), "committed pages");
  // The lookup of the database fails with a loop error, which is not the same as "no such file".
  // Only a definite absence may turn the log into an orphan.
  sweep_stale_creating(dir.path());
  EXPECT_TRUE(fs::exists(dir.file("notebook.sqlite3-wal")));
}

TEST(SweepStaleCreatingTest, ACrashAfterPublishingLeavesTheSpaceWhole) {
  TempDir dir;
  fs::path space = dir.file(std::string(CREATE_ULID_A) + ".sqlite3");
  std::string device = testing::make_space_db(space);
  // Reproduces the moment between linking the final name and unlinking the staging one: two names
  // for one inode. Removing the staging name drops the link count from 2 to 1 and leaves the
  // content intact.
  fs::create_hard_link(space, dir.file(std::string(".creating-") + CREATE_ULID_A + ".sqlite3"));
  sweep_stale_creating(dir.path());
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{std::string(CREATE_ULID_A) + ".sqlite3"});
  EXPECT_EQ(read_descriptor(CREATE_ULID_A, space)->device_id, device);
}

// There is no result to check: the test passes if the call returns without throwing. The sweep for
// joining files, by contrast, reports a missing directory.
TEST(SweepStaleCreatingTest, AMissingDirectoryIsNoFailure) {
  TempDir dir;
  sweep_stale_creating(dir.file("none"));
}

}  // namespace
}  // namespace quorvel::spaces
