/*
 * Follows the staging database of a space being joined from creation through close to publish or
 * abort, together with the sweep that removes what a crash leaves. Close and abort consume the
 * slot; a refused close hands it back inside CloseFailure, and a refused publish hands the closed
 * slot back inside PublishFailure, so the caller can still retry or abort. Outstanding shared
 * handles to the connection or the clock make a close fail. Because these files can hold account
 * keys, the tests check closely what stays on disk after each route.
 */
#include "spaces/joining_slot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include "base/bug.h"
#include "spaces/descriptor.h"
#include "spaces/file_ops.h"
#include "spaces/joining_files.h"
#include "spaces/space_files.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::spaces {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Throws on failure because the fatal gtest assertions need a function returning void and cannot
// be used in one that returns a slot.
JoiningSlot new_slot(const TempDir& dir) {
  auto slot = JoiningSlot::create(dir.path());
  if (!slot) throw std::runtime_error(slot.error().message);
  return std::move(slot).value();
}

// The refusal of a close, or "" when the slot closed.
template <class Outcome>
std::string refusal_of(const Outcome& outcome) {
  if (const auto* failure = std::get_if<CloseFailure>(&outcome)) return failure->refusal;
  return "";
}

TEST(JoiningSlotTest, IsBornMigratedNamelessAndWithoutAccount) {
  TempDir dir;
  JoiningSlot slot = new_slot(dir);
  EXPECT_TRUE(is_ulid_name(slot.id()));
  EXPECT_EQ(slot.path(), dir.file(".joining-" + slot.id() + ".sqlite3"));
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{".joining-" + slot.id() + ".sqlite3"});
  EXPECT_EQ(testing::mode_of(slot.path()), 0600u);

  // Locals are destroyed in reverse order: the guard unlocks first, then this handle goes, and the
  // slot is dropped last with no outside holder left.
  SharedConnection db = slot.db();
  std::lock_guard<std::mutex> lock(db->mutex);
  db::Connection& conn = db->value;
  EXPECT_EQ(testing::text_of(conn, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(testing::int_of(conn, "PRAGMA user_version"), 37);
  // The clock and the database must agree on the device id, since the clock is handed out
  // separately from the connection.
  EXPECT_EQ(testing::text_of(conn, "SELECT value FROM sync_meta WHERE key = 'device_id'"),
            slot.clock()->value.device_id);
  // Unlike a space from create_space, which starts with a name and one logged operation, a slot
  // starts with neither.
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM space_profile"), 0);
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM sync_meta WHERE key = 'account_id'"), 0);
}

TEST(JoiningSlotTest, ClosesAndPublishesOnceTheRuntimeLetGo) {
  TempDir dir;
  JoiningSlot slot = new_slot(dir);
  std::string id = slot.id();
  std::string device = slot.clock()->value.device_id;

  // A second handle to the connection stands in for a runtime that is still working, and it alone
  // is enough to make the close fail.
  SharedConnection runtime_db = slot.db();
  auto refused = std::move(slot).close();
  ASSERT_EQ(refusal_of(refused), "槽库连接仍被引用(transport 未收干净),拒绝关闭");
  // The refused close has already consumed `slot`, so from here on the live slot is the one
  // carried by the failure.
  JoiningSlot back = std::move(std::get<CloseFailure>(refused).slot);
  // Still usable: the runtime goes on writing through its handle.
  {
    std::lock_guard<std::mutex> lock(runtime_db->mutex);
    // These rows are written after the refused close. Reading `ACC` back from the published file
    // further down shows that they survived the later close and the publish.
    testing::exec_or_throw(runtime_db->value,
                           "INSERT INTO sync_meta (key, value) VALUES ('account_id', 'ACC'), "
                           "('k_acc', '" + std::string(64, 'a') + "'), ('device_key', '" +
                               std::string(64, 'b') + "'), ('server_url', 'wss://relay')");
  }
  runtime_db.reset();

  auto closed = std::move(back).close();
  ASSERT_TRUE(std::holds_alternative<ClosedJoiningSlot>(closed)) << refusal_of(closed);
  ClosedJoiningSlot closed_slot = std::get<ClosedJoiningSlot>(std::move(closed));
  // Closing ends the connection but keeps the staging name; the final name appears only with
  // publish.
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{".joining-" + id + ".sqlite3"});

  auto published = std::move(closed_slot).publish();
  ASSERT_TRUE(std::holds_alternative<PublishedSpace>(published));
  const PublishedSpace& space = std::get<PublishedSpace>(published);
  EXPECT_EQ(space.id, id);
  EXPECT_EQ(space.path, dir.file(id + ".sqlite3"));
  EXPECT_FALSE(space.warning);
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{id + ".sqlite3"});

  auto descriptor = read_descriptor(id, space.path);
  ASSERT_TRUE(descriptor.ok()) << descriptor.error().message;
  // The device id chosen when the slot was created is kept through close and publish, so
  // operations made while joining stay attributed to the same device.
  EXPECT_EQ(descriptor->device_id, device);
  EXPECT_EQ(descriptor->account_id, "ACC");
}

TEST(JoiningSlotTest, ClosingWhileTheClockIsHeldKeepsTheSlotLive) {
  TempDir dir;
  JoiningSlot slot = new_slot(dir);
  // The clock is counted separately from the connection, so holding just the clock also blocks the
  // close, with its own message.
  SharedClock held = slot.clock();
  auto refused = std::move(slot).close();
  ASSERT_EQ(refusal_of(refused), "槽时钟仍被引用(写编排未收干净),拒绝关闭");
  JoiningSlot back = std::move(std::get<CloseFailure>(refused).slot);
  // This refusal comes before the connection is given up, so the returned slot can still hand it
  // out. A refusal because of leftover files comes later and leaves no connection.
  EXPECT_TRUE(back.db());
  held.reset();
  EXPECT_TRUE(std::holds_alternative<ClosedJoiningSlot>(std::move(back).close()));
}

TEST(JoiningSlotTest, AWriteAheadLogBesideTheSlotRefusesTheClose) {
  TempDir dir;
  JoiningSlot slot = new_slot(dir);
  fs::path wal = slot.path().string() + "-wal";
  // SQLite makes no `-wal` file in DELETE journal mode, so one beside the slot means the mode was
  // not kept, and publishing the database file alone could lose pages held in that log.
  testing::write_file(wal);
  auto refused = std::move(slot).close();
  ASSERT_EQ(refusal_of(refused), "槽库关闭后仍有 " + wal.string() + " 残留(DELETE journal 合同被破坏)");

  // The slot given back still owns its files, and dropping it deletes them.
  { JoiningSlot back = std::move(std::get<CloseFailure>(refused).slot); }
  // Although its connection was already closed, the returned slot still counted as the owner, so
  // its destructor removed the database and the planted log.
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(JoiningSlotTest, HandingOutFromAClosedConnectionIsABrokenInvariant) {
  TempDir dir;
  JoiningSlot slot = new_slot(dir);
  // The leftover check runs after the connection has been closed, so this refusal returns a slot
  // that has nothing left to hand out.
  testing::write_file(slot.path().string() + "-shm");
  auto refused = std::move(slot).close();
  JoiningSlot& back = std::get<CloseFailure>(refused).slot;
  // Asking such a slot for its handles is a mistake in the calling code, so it throws Bug and does
  // not return a null handle or an error status.
  EXPECT_THROW((void)back.db(), Bug);
  EXPECT_THROW((void)back.clock(), Bug);
}

TEST(JoiningSlotTest, PublishingOverAnExistingSpaceIsRefused) {
  TempDir dir;
  JoiningSlot slot = new_slot(dir);
  fs::path final_path = dir.file(slot.id() + ".sqlite3");
  testing::write_file(final_path, "an existing space");
  // The close does not look at the final name, so it succeeds here and the conflict shows only at
  // publish.
  auto closed = std::get<ClosedJoiningSlot>(std::move(slot).close());
  // Copied now because publish consumes the closed slot.
  fs::path staging = closed.path;

  auto refused = std::move(closed).publish();
  ASSERT_TRUE(std::holds_alternative<PublishFailure>(refused));
  PublishFailure& failure = std::get<PublishFailure>(refused);
  EXPECT_EQ(failure.error, "空间库发布失败:File exists");
  // Unlike stage_and_publish, a refused publish keeps its staging file: the joined data is still
  // whole, and the caller decides through the returned slot what happens to it.
  EXPECT_TRUE(fs::exists(staging));

  ASSERT_TRUE(std::move(failure.slot).abort().ok());
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{final_path.filename().string()});
  EXPECT_EQ(testing::read_file(final_path), "an existing space");
}

TEST(JoiningSlotTest, AbortDeletesTheFilesUnlessTheConnectionIsStillHeld) {
  TempDir dir;
  {
    JoiningSlot slot = new_slot(dir);
    // Abort has to take the companions along with the database, so one is planted for it to find.
    testing::write_file(slot.path().string() + "-journal");
    ASSERT_TRUE(std::move(slot).abort().ok());
    EXPECT_TRUE(testing::names_in(dir.path()).empty());
  }
  JoiningSlot slot = new_slot(dir);
  std::set<std::string> files = testing::names_in(dir.path());
  SharedConnection runtime_db = slot.db();
  // Abort returns a plain Status and no slot, so after this refusal the caller cannot try again.
  // The files stay until the start-up sweep, even once the last handle is released.
  Status refused = std::move(slot).abort();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "放弃槽时连接仍被引用(文件未删,启动清扫兜底)");
  runtime_db.reset();
  EXPECT_EQ(testing::names_in(dir.path()), files);

  ASSERT_TRUE(sweep_stale_joining(dir.path()).ok());
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(JoiningSlotTest, DroppingALiveSlotDeletesItsFilesAClosedOneDoesNot) {
  TempDir dir;
  {
    JoiningSlot slot = new_slot(dir);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      testing::write_file(slot.path().string() + suffix);
    }
  }
  EXPECT_TRUE(testing::names_in(dir.path()).empty());

  // A destructor cannot refuse, so dropping the slot unlinks the names even while the connection
  // is held. The open file stays usable for its holder until closed, and releasing it must not
  // bring a name back.
  SharedConnection runtime_db;  // a runtime that outlives the slot
  {
    JoiningSlot slot = new_slot(dir);
    runtime_db = slot.db();
  }
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
  runtime_db.reset();
  EXPECT_TRUE(testing::names_in(dir.path()).empty());

  std::string staging;
  {
    JoiningSlot slot = new_slot(dir);
    // Once closed, the slot no longer deletes on drop: the file goes only through abort or the
    // sweep, or turns into a space through publish.
    auto closed = std::get<ClosedJoiningSlot>(std::move(slot).close());
    staging = closed.path.filename().string();
  }
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{staging});
  ASSERT_TRUE(sweep_stale_joining(dir.path()).ok());
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(JoiningSlotTest, AFileThatReplacedTheSlotIsNotDeleted) {
  TempDir dir;
  fs::path staging;
  Status dropped;
  {
    JoiningSlot slot = new_slot(dir);
    staging = slot.path();
    testing::write_file(dir.file("other"), "not the slot's");
    // The rename puts a different inode under the staging name, so comparing paths would not
    // notice the change; the slot has to compare the file itself.
    fs::rename(dir.file("other"), staging);
    dropped = std::move(slot).abort();
  }
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message,
            "加入空间的暂存库删除失败(含账户密钥材料,不可残留):" + staging.string() +
                ":文件已被替换(不是本槽建的库),未删除");
  // Read after the scope has ended, so neither the abort nor the destructor of the consumed slot
  // deleted the foreign file.
  EXPECT_EQ(testing::read_file(staging), "not the slot's");
}

TEST(JoiningSlotTest, ACrashWhileHoldingASlotLeavesItToTheSweep) {
  TempDir dir;
  testing::Child joiner([&](const testing::Child::Halt& halt) {
    auto slot = JoiningSlot::create(dir.path());
    // A failed create leaves before halt(), so the parent does not mistake it for a child that is
    // holding a slot.
    if (!slot) ::_exit(3);
    halt();
  });
  ASSERT_TRUE(joiner.wait_until_halted());
  joiner.kill();
  // The id is generated in the child and unknown here, so the test counts the names: one database
  // and no companions.
  ASSERT_EQ(testing::names_in(dir.path()).size(), 1u);
  ASSERT_TRUE(sweep_stale_joining(dir.path()).ok());
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(RemoveJoiningFilesTest, MissingCompanionsAreFineOtherFailuresAreCollected) {
  TempDir dir;
  fs::path staging = dir.file(".joining-X.sqlite3");
  testing::write_file(staging);
  ASSERT_TRUE(remove_joining_files(staging).ok());
  ASSERT_TRUE(remove_joining_files(staging).ok());  // nothing left: still fine

  // Names that cannot be unlinked (directories) are reported, and the
  // removal goes on past them.
  fs::create_directory(staging);
  testing::write_file(staging.string() + "-journal");
  fs::create_directory(staging.string() + "-wal");
  Status refused = remove_joining_files(staging);
  ASSERT_FALSE(refused.ok());
  // Both failures appear in one message, separated by a semicolon, with the path and the system's
  // reason for each.
  EXPECT_EQ(refused.error().message,
            "加入空间的暂存库删除失败(含账户密钥材料,不可残留):" + staging.string() +
                ":Is a directory;" + staging.string() + "-wal:Is a directory");
  EXPECT_FALSE(fs::exists(staging.string() + "-journal"));
}

TEST(SweepStaleJoiningTest, RemovesJoiningNamesAndNothingElse) {
  TempDir dir;
  // The prefix with its leading dot decides: `joining-x` stays, while the companions of B go even
  // though B has no database. The `.creating-` name belongs to the other sweep.
  for (const std::string& name : std::vector<std::string>{".joining-A.sqlite3", ".joining-A.sqlite3-journal", ".joining-B.sqlite3-wal",
                           ".joining-B.sqlite3-shm", ".creating-C.sqlite3", "notebook.sqlite3",
                           "01HZX3K4M5N6P7Q8R9S0T1V2W3.sqlite3", "writer.lock", "joining-x"}) {
    testing::write_file(dir.file(name));
  }
  ASSERT_TRUE(sweep_stale_joining(dir.path()).ok());
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::set<std::string>{".creating-C.sqlite3", "notebook.sqlite3",
                                   "01HZX3K4M5N6P7Q8R9S0T1V2W3.sqlite3", "writer.lock", "joining-x"}));

  Status missing = sweep_stale_joining(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "读空间目录失败 " + dir.file("none").string() + ":No such file or directory");
}


// Regression: the sweep used to read the whole listing first, so an entry
// that could not be read ended it before any staging database was removed,
// leaving every account key of an interrupted join on disk.
TEST(SweepStaleJoiningTest, AnUnreadableEntryNoLongerKeepsTheKeysReadBeforeIt) {
  TempDir dir;
  for (const char* name : {".joining-A.sqlite3", ".joining-A.sqlite3-wal", "notebook.sqlite3"}) {
    testing::write_file(dir.file(name));
  }
  // The limit equals the number of files, so all three names have been read when the error
  // strikes, whatever order the directory lists them in.
  Status all_read_then_failed = sweep_stale_joining_failing_after_for_testing(dir.path(), 3, EIO);
  ASSERT_FALSE(all_read_then_failed.ok());
  EXPECT_EQ(all_read_then_failed.error().message, "读空间目录项失败:Input/output error");
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{"notebook.sqlite3"});

  // Nothing read: nothing removed, the same failure.
  testing::write_file(dir.file(".joining-B.sqlite3"));
  // With a limit of 0 the error comes before the first name, so the new staging file is never seen
  // and stays.
  Status none_read = sweep_stale_joining_failing_after_for_testing(dir.path(), 0, EIO);
  ASSERT_FALSE(none_read.ok());
  EXPECT_EQ(none_read.error().message, "读空间目录项失败:Input/output error");
  EXPECT_EQ(testing::names_in(dir.path()),
            (std::set<std::string>{".joining-B.sqlite3", "notebook.sqlite3"}));
}

TEST(SweepStaleJoiningTest, KeysLeftBehindAreReportedBeforeAnUnreadableEntry) {
  TempDir dir;
  fs::create_directory(dir.file(".joining-A.sqlite3"));  // unlink refuses a directory
  testing::write_file(dir.file(".joining-B.sqlite3"));
  // Two problems arise here: A cannot be unlinked, and reading fails after both entries. The
  // message names the key file left behind and not the read error, and B is still removed.
  Status refused = sweep_stale_joining_failing_after_for_testing(dir.path(), 2, EIO);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "加入空间的暂存库删除失败(含账户密钥材料,不可残留):" +
                                         dir.file(".joining-A.sqlite3").string() + ":Is a directory");
  EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{".joining-A.sqlite3"});
}

// The contract the sweep relies on: every name is handed over once, before
// the next entry is read, and the visitor may remove the name it holds.
TEST(VisitDirTest, HandsOverEachNameBeforeReadingTheNext) {
  TempDir dir;
  const std::set<std::string> names{"a", "b", "c", "d"};
  for (const std::string& name : names) testing::write_file(dir.file(name));

  std::vector<std::string> visited;
  files::DirVisit all = files::visit_dir(dir.path(), [&](std::string_view name) {
    visited.emplace_back(name);
    // Removing the name from inside the visit is what the sweep does, and it must not make the
    // listing skip or repeat an entry.
    fs::remove(dir.file(std::string(name)));
  });
  EXPECT_FALSE(all.open_error);
  EXPECT_FALSE(all.entry_error);
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), names);
  // The set comparison ignores order, which a directory does not promise, but it also hides
  // repeats. Equal sizes rule those out.
  EXPECT_EQ(visited.size(), names.size());
  EXPECT_TRUE(testing::names_in(dir.path()).empty());

  for (const std::string& name : names) testing::write_file(dir.file(name));
  visited.clear();
  files::DirVisit stopped = files::visit_dir_failing_after_for_testing(
      dir.path(), 2, EIO, [&](std::string_view name) { visited.emplace_back(name); });
  EXPECT_EQ(visited.size(), 2u);
  // A failure partway through goes to entry_error, and a directory that cannot be opened goes to
  // open_error, so a caller can tell whether names may already have been handed over.
  EXPECT_EQ(stopped.entry_error, std::optional<std::string>("Input/output error"));

  visited.clear();
  files::DirVisit missing = files::visit_dir(dir.file("none"), [&](std::string_view name) {
    visited.emplace_back(name);
  });
  EXPECT_EQ(missing.open_error, std::optional<std::string>("No such file or directory"));
  EXPECT_TRUE(visited.empty());
}

}  // namespace
}  // namespace quorvel::spaces
