// Restore of backup files made by the engine from real spaces: the new
// space carries a new identity and no account, every refusal publishes
// nothing and leaves no plaintext, and a restore killed at any stage leaves
// no space or one complete space, never a damaged one.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "backup/byte_stream.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/format.h"
#include "backup/restore/restore.h"
#include "backup/staging/sweep.h"
#include "backup/write_backup.h"
#include "answered_at_once.h"
#include "backup_bytes.h"
#include "clock/ulid.h"
#include "db/migrations.h"
#include "support/create_watch.h"
#include "engine_fixture.h"
#include "spaces/space_name.h"
#include "spaces/spaces_fixture.h"
#include "support/child_process.h"
#include "sync/boot/audit_space.h"
#include "sync/boot/battery.h"
#include "sync/crypto/key_text.h"
#include "sync/transport/common/config.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using backup::restore::RestoreFailure;
using RestoreStep = backup::restore::Step;
using FailureKind = RestoreFailure::Kind;

// Backs up a real space with the engine, restores the file into separate data and staging
// directories, and checks what is published, what stays in staging and which failure is given.
// RestoreBench does the backup in its constructor; its restore() takes a callback that lets a test
// interfere, or stop the process, after a given step. The steps come in the order Decrypted,
// Migrated, IdentityCleared, Linked, and only the last puts a file in the data directory.
// resealed() and seal() build well-formed backups with wrong or old contents, which plain byte
// damage cannot give. CoordinatorBench puts the coordinator on top, for typed texts, the busy
// state and blocking.
constexpr const char* SPACE_ID = "01J0SPACE0000000000000000A";

// Reads in binary, whole. A file that cannot be opened gives an empty string and no error, so a
// caller that cares has to check that the file exists.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Seals a plaintext database as a backup file whose trailer records
// `user_version`, as the engine would.
void seal(const fs::path& plain, const fs::path& out, const backup::BackupKey& key, std::int64_t user_version,
          std::uint32_t chunk = backup::MIN_CHUNK) {
  // Works on raw descriptors because the backup writer takes a byte reader and a byte writer over
  // them, as in the engine.
  int in = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // An ASSERT returns from this helper only; the calling test goes on and fails later on the
  // missing or incomplete file.
  ASSERT_TRUE(in >= 0 && to >= 0);
  // These values go into the trailer and not into the database. The old-schema test reads the name
  // and the time back to show that a restore reports them from there.
  backup::TrailerMeta meta{SPACE_ID, "旧空间", "2024-05-01T08:00:00Z", "0.2.37", user_version};
  auto written = backup::write_backup(backup::fd_reader(in), backup::fd_writer(to), key, test_salt(), chunk, meta);
  ::close(in);
  ::close(to);
  // Checked after both descriptors are closed, so a failed write does not leave them open.
  ASSERT_TRUE(written.ok()) << written.error().message;
}

// One space backed up by the engine, and the directories of the computer
// it is restored on.
struct RestoreBench {
  // Declared first because the paths below are built from its root, and members are initialised in
  // order of declaration.
  EngineBatch batch;
  fs::path data = batch.root.path() / "data";
  fs::path staging = batch.root.path() / "restore-staging";
  fs::path file;
  std::string source_device;

  explicit RestoreBench(bool with_account = false, std::optional<std::string> renamed = std::nullopt) {
    TestSpace& space = batch.add_space(SPACE_ID);
    // The name and the account are put in before the batch runs, so that the backup holds them.
    if (renamed) must_ok(spaces::set_space_name(space.conn, space.clock, *renamed));
    if (with_account) {
      const std::array<unsigned char, 32> k_acc{7}, device_key{9};
      must_ok(sync::transport::save_config(space.conn, "01HZZZZZZZZZZZZZZZZZZZZZZQ", k_acc, device_key,
                                           "wss://relay.example", true));
    }
    // The device id that no restored space may carry; the tests compare against it.
    source_device = space.clock.device_id;
    auto result = batch.run();
    EXPECT_FALSE(result.fatal.has_value());
    // One space was backed up, so the first name is the only one.
    file = batch.backups / *batch.backup_names().begin();
    // Only the data directory is made here. The staging directory is left to the restore, which is
    // why staging_empty() also accepts a missing one.
    fs::create_directories(data);
  }

  // Uses the key the batch encrypted with, and a staging directory apart from the engine's, so
  // leftovers found there come from the restore.
  auto restore(const fs::path& from, const backup::restore::Observer& after = {}) {
    return backup::restore::restore(from, batch.settings.key, staging, data, after);
  }
  // The backup's plaintext, changed by `change`, sealed again.
  fs::path resealed(const std::function<void(db::Connection&)>& change, std::int64_t user_version,
                    std::uint32_t chunk = backup::MIN_CHUNK) {
    // `user_version` goes into the trailer only, and `change` alone decides what the database
    // says. A test can therefore make the two agree or contradict each other.
    const fs::path plain = batch.root.path() / "plain.sqlite3";
    // Clears the plaintext of an earlier call, so a new one starts from the backup; it does
    // nothing when there is none.
    fs::remove(plain);
    decrypt_to(file, batch.settings.key, plain);
    {
      db::Connection conn = must(db::Connection::open(plain.string()));
      change(conn);
      // Closed before sealing, because seal() reads the main file alone: in WAL mode, changes may
      // stay in the side file until the last connection closes.
      must_ok(conn.close());
    }
    const fs::path out = batch.root.path() / "changed.qvbak";
    seal(plain, out, batch.settings.key, user_version, chunk);
    return out;
  }
  bool staging_empty() const { return !fs::exists(staging) || names_in(staging).empty(); }
};

std::optional<std::string> meta_value(db::Connection& conn, const char* key) {
  return must(conn.query_text("SELECT value FROM sync_meta WHERE key = ?1", std::string(key)));
}

TEST(Restore, ARestoredSpaceHasANewIdentityNoAccountAndTheSourcesRows) {
  struct Source {
    const char* what;
    bool with_account;
    std::optional<std::string> name;
  };
  // Each source has images, comments and custom columns, live and removed.
  const Source sources[] = {
      {"a space as made", false, std::nullopt},
      {"a renamed space", false, std::string("改过名的家")},
      {"a space with a sync account", true, std::nullopt},
  };
  // Each source gets its own bench, so the directories start empty and the identities are new.
  for (const Source& from : sources) {
    SCOPED_TRACE(from.what);
    RestoreBench bench(from.with_account, from.name);
    const std::string before = file_bytes(bench.file);
    // Read from the original space while it is still open; the restored rows are compared with
    // this further down.
    DatabaseRows source = rows_of(bench.batch.spaces[0].path);
    const char* system_tmp = std::getenv("SQLITE_TMPDIR");
    ASSERT_NE(system_tmp, nullptr) << "the test main sets it";
    // Set up after the backup was made, so it sees the restores only.
    CreateWatch system_watch(system_tmp);

    auto first = bench.restore(bench.file);
    ASSERT_TRUE(first.ok()) << first.error().message;
    // A second restore of the same file: if the new identity were derived from the backup, both
    // would get the same ids.
    auto second = bench.restore(bench.file);
    ASSERT_TRUE(second.ok()) << second.error().message;

    EXPECT_NE(first->space_id, second->space_id);
    EXPECT_NE(first->device_id, second->device_id);
    for (const auto& restored : {*first, *second}) {
      EXPECT_NE(restored.space_id, SPACE_ID);
      // The file name comes from the new id, so an id and its file cannot drift apart.
      EXPECT_EQ(restored.path, bench.data / (restored.space_id + ".sqlite3"));
      EXPECT_FALSE(restored.staging_leftover.has_value());
      EXPECT_NE(restored.device_id, bench.source_device);
      // For a space that was never named this must be no value at all, and not an empty string.
      EXPECT_EQ(restored.source_space_name, from.name);
      db::Connection conn = must(db::Connection::open(restored.path.string()));
      EXPECT_EQ(must(spaces::space_name(conn)), from.name);
      // In the case with an account this proves the removal; in the other two there was nothing to
      // remove.
      EXPECT_FALSE(must(sync::transport::has_config_rows(conn)));
      EXPECT_EQ(meta_value(conn, "device_id"), restored.device_id);
      // Compared with the program's constant, so this line needs no change when the schema version
      // goes up.
      EXPECT_EQ(must(conn.query_int("PRAGMA user_version")), db::LATEST_SCHEMA_VERSION);
      EXPECT_TRUE(sync::boot::strict_battery(conn).ok());
      // Compacted under the new identity: no op of the old device is left.
      EXPECT_EQ(must(conn.query_int("SELECT COUNT(*) FROM oplog WHERE origin = ?1", bench.source_device)), 0);
      // The notebook's rows are the source's (board columns carry the HLC of
      // their tombstones, which the compaction restamps).
      Snapshot rows = snapshot(conn);
      for (const char* table : {"items", "topics", "item_comment", "item_image", "item_topic"}) {
        // Without this check and the next, a misspelt or empty table would compare as equal, since
        // looking up a missing name in a map gives an empty entry.
        ASSERT_TRUE(source.rows.count(table)) << table;
        EXPECT_FALSE(rows[table].empty()) << table;
        EXPECT_EQ(rows[table], source.rows[table]) << table;
      }
    }
    EXPECT_TRUE(bench.staging_empty());
    EXPECT_EQ(file_bytes(bench.file), before);
    EXPECT_EQ(system_watch.created(), std::vector<std::string>{}) << "no plaintext in the system's temporary directory";
  }
}

// Each case prepares its file through `make`, which may rewrite the bench's own backup, and names
// the kind and the start of the sentence it expects.
TEST(Restore, ARefusedBackupPublishesNothingAndLeavesNoPlaintext) {
  struct Case {
    const char* what;
    std::function<fs::path(RestoreBench&)> make;
    FailureKind kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"a missing file", [](RestoreBench& b) { return b.batch.root.path() / "gone.qvbak"; }, FailureKind::Missing,
       "备份文件不在了"},
      {"the file cut in the middle of a frame",
       [](RestoreBench& b) {
         std::string bytes = file_bytes(b.file);
         // Half the length leaves the header and the beginning of the frames, so the failure comes
         // from the structure and not from an unknown file type.
         write_bytes(b.file, bytes.substr(0, bytes.size() / 2));
         return b.file;
       },
       FailureKind::Format, "备份文件结构不对:"},
      {"one byte of a data frame flipped",
       [](RestoreBench& b) {
         std::string bytes = file_bytes(b.file);
         // Flips one bit and keeps the length, so the frames still parse and only the
         // authentication can notice.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
         write_bytes(b.file, bytes);
         return b.file;
       },
       FailureKind::Auth, "备份文件认证失败"},
      {"a database of v36 in a file that says v37",
       [](RestoreBench& b) {
         // The database says 36 and the trailer 37. Both are authentic under the key, so nothing
         // but comparing them finds the contradiction.
         return b.resealed([](db::Connection& c) { must_ok(c.exec("PRAGMA user_version = 36")); }, 37);
       },
       FailureKind::Version, "这份备份文件自相矛盾:文件头记的库版本是 v37,库里写的是 v36"},
      {"a database of a newer release",
       [](RestoreBench& b) {
         // Here both say 38, so the file is consistent and is refused only for being newer than
         // the program.
         return b.resealed([](db::Connection& c) { must_ok(c.exec("PRAGMA user_version = 38")); }, 38);
       },
       FailureKind::Version, "这份备份来自更新版本的青札(库 v38,本程序 v37)——请先把青札升级到那个版本再恢复"},
      {"an image whose bytes never arrived",
       [](RestoreBench& b) {
         return b.resealed(
             [](db::Connection& c) {
               // Adds to the log an image whose bytes the database does not hold, as in a space
               // backed up before a download finished.
               insert_op(c, "01J0OPIMAGEMISSING00000000", "000000000000001-0000-dev", "image",
                         "01J0IMAGEMISSING0000000000", "image_add", {{"item_id", "01J0NOITEM0000000000000000"}}, 999);
             },
             37);
       },
       FailureKind::Integrity, "这份备份取的时候还有 1 张图没下载完字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreBench bench;
    // Runs before the bytes are recorded below, because it may damage the file that is then
    // compared.
    const fs::path file = c.make(bench);
    // The missing file has nothing to compare, so an empty text stands in and the last check is
    // skipped.
    const std::string before = fs::exists(file) ? file_bytes(file) : "";
    auto restored = bench.restore(file);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().kind, c.kind);
    EXPECT_TRUE(restored.error().message.starts_with(c.message_start)) << restored.error().message;
    // No leftover is reported, and the two checks below look at the directories to confirm it.
    EXPECT_FALSE(restored.error().leftover.has_value());
    EXPECT_TRUE(names_in(bench.data).empty());
    EXPECT_TRUE(bench.staging_empty());
    if (fs::exists(file)) {
      EXPECT_EQ(file_bytes(file), before);
    }
  }
}

// Maps each kind of read error to the restore failure of the same name, so the kinds listed with a
// damaged copy can be compared with what the restore gives.
FailureKind failure_kind_of(backup::ReadError::Kind kind) {
  using Read = backup::ReadError::Kind;
  // Has no default on purpose of the compiler's check: with switch warnings on, a kind added to
  // the enum and not handled here is pointed out.
  switch (kind) {
    case Read::Missing: return FailureKind::Missing;
    case Read::Io: return FailureKind::Io;
    case Read::Format: return FailureKind::Format;
    case Read::Auth: return FailureKind::Auth;
    case Read::Mismatch: return FailureKind::Mismatch;
    case Read::WrongKey: return FailureKind::WrongKey;
    case Read::NotAFile: return FailureKind::NotAFile;
  }
  // Reached only by a value outside the listed kinds; the function has to return something after
  // the switch.
  return FailureKind::Format;
}

TEST(Restore, NoDamagedCopyOfARealBackupPublishesOrLeavesPlaintext) {
  RestoreBench bench;
  // The engine's file resealed in chunks of a third of the snapshot: a few
  // data frames, so that a damaged later frame fails after plaintext was
  // written to the staging copy.
  const auto chunk = static_cast<std::uint32_t>(fs::file_size(bench.file) / 3);
  // A chunk below the format's minimum would not be a valid size to seal with, so a snapshot that
  // is too small fails here, where the cause is plain.
  ASSERT_GE(chunk, backup::MIN_CHUNK);
  // The empty change keeps the contents; only the chunk size differs from the engine's file.
  const fs::path sealed = bench.resealed([](db::Connection&) {}, db::LATEST_SCHEMA_VERSION, chunk);
  const std::string original = file_bytes(sealed);
  const Bytes file(original.begin(), original.end());
  ASSERT_GE(frames_of(file).size(), 4u);
  const fs::path damaged = bench.batch.root.path() / "damaged.qvbak";
  const char* system_tmp = std::getenv("SQLITE_TMPDIR");
  ASSERT_NE(system_tmp, nullptr) << "the test main sets it";
  CreateWatch system_watch(system_tmp);
  for (const TamperedFile& tampered : tamper_matrix(file)) {
    SCOPED_TRACE(tampered.what);
    const std::string bytes(tampered.bytes.begin(), tampered.bytes.end());
    write_bytes(damaged, bytes);
    auto restored = bench.restore(damaged);
    ASSERT_FALSE(restored.ok());
    std::vector<FailureKind> allowed;
    // A damaged copy may list more than one acceptable kind; each is translated and one match is
    // enough.
    for (backup::ReadError::Kind kind : tampered.kinds) allowed.push_back(failure_kind_of(kind));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), restored.error().kind), allowed.end())
        << restored.error().message;
    // The restore says what a verification of the same bytes says.
    auto verified = verify_bytes(tampered.bytes, bench.batch.settings.key);
    ASSERT_FALSE(verified.ok());
    // Stricter than the list of kinds: the restore must give the very error the whole-file check
    // gives for these bytes, text included.
    EXPECT_EQ(restored.error(), RestoreFailure::of_read(verified.error()));
    EXPECT_TRUE(names_in(bench.data).empty());
    EXPECT_TRUE(bench.staging_empty());
    // The damaged file is the user's too, and a refused restore must leave it as it was.
    EXPECT_EQ(file_bytes(damaged), bytes);
  }
  // Checked once after the loop, so it covers all the damaged copies together.
  EXPECT_EQ(system_watch.created(), std::vector<std::string>{}) << "no plaintext in the system's temporary directory";
  EXPECT_EQ(file_bytes(sealed), original);
}

TEST(Restore, ABackupOfAnOldSchemaIsMigratedAndRestored) {
  RestoreBench bench;
  const fs::path plain = bench.batch.root.path() / "v12.sqlite3";
  {
    db::Connection conn = must(db::Connection::open(plain.string()));
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // before the migrations run.
    must_ok(conn.exec("PRAGMA foreign_keys = ON"));
    // Stops at version 12, which gives a database with the old tables and not a current one with a
    // lowered number.
    must_ok(db::run_migrations(conn, 12));
    must_ok(conn.close());
  }
  const fs::path file = bench.batch.root.path() / "v12.qvbak";
  // The trailer says 12 as well; any other number would be refused as a contradiction before the
  // migration.
  seal(plain, file, bench.batch.settings.key, 12);
  auto restored = bench.restore(file);
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  db::Connection conn = must(db::Connection::open(restored->path.string()));
  EXPECT_EQ(must(conn.query_int("PRAGMA user_version")), db::LATEST_SCHEMA_VERSION);
  EXPECT_EQ(meta_value(conn, "device_id"), restored->device_id);
  // This name and the time below stand only in the trailer seal() wrote, so they show where the
  // restore takes them from.
  EXPECT_EQ(restored->source_space_name, "旧空间");
  EXPECT_EQ(restored->created_at, "2024-05-01T08:00:00Z");
}

TEST(Restore, AnExistingFileUnderTheNewNameIsNeverReplaced) {
  RestoreBench bench;
  fs::path planted;
  auto restored = bench.restore(bench.file, [&](RestoreStep step) {
    // The last step before the file is linked into the data directory, so the planted file appears
    // after any earlier look at the target.
    if (step != RestoreStep::IdentityCleared) return;
    for (const std::string& name : names_in(bench.staging)) {
      // The staging copy already carries the name it will be published under, which tells the test
      // where to plant the file.
      if (name.ends_with(".sqlite3")) planted = bench.data / name;
    }
    write_file(planted, "someone else's");
  });
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, planted.string() + " 已经有文件了,没有覆盖它");
  EXPECT_EQ(file_bytes(planted), "someone else's");
  // The planted file is still alone there: the restore did not fall back to a second name.
  EXPECT_EQ(names_in(bench.data), std::set<std::string>{planted.filename().string()});
  EXPECT_TRUE(bench.staging_empty());
}

TEST(Restore, PlaintextThatCannotBeDeletedIsReportedAsLeftover) {
  RestoreBench bench;
  auto restored = bench.restore(bench.file, [&](RestoreStep step) {
    if (step != RestoreStep::Decrypted) return;
    for (const std::string& name : names_in(bench.staging)) {
      // The full directory takes the place of a side file SQLite itself uses, so it makes the
      // restore fail and also resists the clean-up.
      const fs::path side = backup::staging::sidecars(bench.staging / name)[2];  // "-wal"
      fs::create_directory(side);
      write_file(side / "inside");
    }
  });
  ASSERT_FALSE(restored.ok());
  ASSERT_TRUE(restored.error().leftover.has_value());
  // The leftover is given twice: as a field for callers that must act on it, and at the end of the
  // sentence for the user.
  EXPECT_TRUE(restored.error().message.ends_with(";另外:" + *restored.error().leftover)) << restored.error().message;
  EXPECT_TRUE(names_in(bench.data).empty());
}

TEST(RestoreKill, ARestoreKilledAtAnyStageLeavesNoSpaceOrOneCompleteSpace) {
  // All the steps in order. A kill at the first three must publish nothing, as the data directory
  // is touched only by the link.
  for (RestoreStep stop : {RestoreStep::Decrypted, RestoreStep::Migrated, RestoreStep::IdentityCleared, RestoreStep::Linked}) {
    SCOPED_TRACE(static_cast<int>(stop));
    RestoreBench bench;
    const std::string before = file_bytes(bench.file);
    {
      // The bench is made before the child, so both processes know the same paths and this one can
      // look at what the child left.
      Child child([&](const Child::Halt& halt) {
        (void)bench.restore(bench.file, [&](RestoreStep step) {
          if (step == stop) halt();
        });
      });
      // Waiting for the halt makes sure the kill lands at the chosen step and not before it or
      // after the end.
      ASSERT_TRUE(child.wait_until_halted());
      child.kill();
    }
    const std::set<std::string> published = names_in(bench.data);
    // After Linked the space is already published and counts as complete, although the restore
    // never returned.
    ASSERT_EQ(published.size(), stop == RestoreStep::Linked ? 1u : 0u);
    for (const std::string& name : published) {
      db::Connection conn = must(db::Connection::open((bench.data / name).string()));
      // Opened just as the kill left it, before the sweep, so the published file must be whole
      // without any repair.
      EXPECT_EQ(must(conn.query_text("PRAGMA integrity_check")), "ok");
      EXPECT_FALSE(must(sync::transport::has_config_rows(conn)));
      EXPECT_NE(meta_value(conn, "device_id"), bench.source_device);
    }
    // What the killed restore left in the staging directory is plaintext,
    // which the next start's sweep removes.
    EXPECT_TRUE(backup::staging::is_clean(backup::staging::sweep(bench.staging)));
    EXPECT_TRUE(bench.staging_empty());
    EXPECT_EQ(file_bytes(bench.file), before);
  }
}

// The coordinator's part: the typed texts, test mode, and a block after
// undeletable plaintext.
struct CoordinatorBench {
  // Declared before the coordinator, whose constructor takes its paths from it.
  RestoreBench bench;
  backup::coordinator::BackupCoordinator coordinator;
  explicit CoordinatorBench(bool test_mode, backup::restore::Observer observer = {})
      : coordinator(paths(bench, test_mode), "0.2.37", {}, {}, std::move(observer)) {}

  // Static because it runs while the members are still being initialised. In test mode there is no
  // data directory, and that missing value is what makes the coordinator refuse.
  static backup::coordinator::BackupPaths paths(const RestoreBench& b, bool test_mode) {
    const fs::path root = b.batch.root.path();
    return {root / ".backup.json", root / ".backup-auto.json", b.staging, root / "own-backups",
            root / "notebook.sqlite3", test_mode ? std::nullopt : std::optional<fs::path>(b.data)};
  }
  // The text form of the batch's key, the one a user would type.
  std::string code() const { return sync::crypto::crockford_encode32(bench.batch.settings.key.bytes); }
};

TEST(RestoreCoordinator, TypedTextsAreJudgedBeforeAnyPlaintextIsMade) {
  struct Case {
    const char* what;
    bool test_mode;
    std::function<std::string(const CoordinatorBench&)> file;
    std::function<std::string(const CoordinatorBench&)> code;
    std::string message_start;
  };
  // Blanks and a line break around the path, and blanks around the code below, show that both
  // texts are trimmed: the wrong-code case can only be recognised by reading the real file.
  const auto real_file = [](const CoordinatorBench& c) { return "  " + c.bench.file.string() + "\n"; };
  const auto real_code = [](const CoordinatorBench& c) { return " " + c.code() + " "; };
  const Case cases[] = {
      {"test mode", true, real_file, real_code, "测试模式(VD_DB_PATH)不恢复空间"},
      {"a file text of blanks", false, [](const CoordinatorBench&) { return std::string(" \t "); }, real_code,
       "要恢复哪一份?先选一个 .qvbak 文件"},
      {"one symbol in the middle changed", false, real_file,
       [](const CoordinatorBench& c) {
         std::string code = c.code();
         // A and B are both symbols of the alphabet, so the changed code still decodes, but to
         // another key; the file then has to tell that the key is not its own.
         code[20] = code[20] == 'A' ? 'B' : 'A';
         return code;
       },
       "这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件"},
      {"spare bits set in the last symbol", false, real_file,
       [](const CoordinatorBench& c) {
         std::string code = c.code();
         // Z stands for 31, all five bits set, including the spare ones that the encoder leaves at
         // zero. The code is refused as a text, before the file matters.
         code.back() = 'Z';
         return code;
       },
       "备份码不对(抄漏了一位?):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoordinatorBench bench(c.test_mode);
    // The watch needs an existing directory, so it is made here and not by the restore.
    fs::create_directories(bench.bench.staging);
    CreateWatch staging_watch(bench.bench.staging);
    auto restored = bench.coordinator.restore_backup(c.file(bench), c.code(bench));
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(display_text(restored.error()).starts_with(c.message_start)) << display_text(restored.error());
    EXPECT_EQ(staging_watch.created(), std::vector<std::string>{}) << "no staging file was ever made";
    EXPECT_TRUE(names_in(bench.bench.data).empty());
    // A refusal must free the job slot, or the next job would be turned away as busy.
    EXPECT_FALSE(bench.coordinator.status().busy.has_value());
  }
}

TEST(RestoreCoordinator, TheTypedCodeRestoresWithoutSettingsAndShowsBusyMeanwhile) {
  std::optional<backup::coordinator::JobKind> busy_during;
  // The callback is handed to the coordinator's constructor, before there is a coordinator to
  // point to, so the pointer is filled in afterwards and tested for null.
  backup::coordinator::BackupCoordinator* seen = nullptr;
  CoordinatorBench bench(false, [&](RestoreStep step) {
    // Asks for the status from inside the running restore; a status() that waited for the job to
    // end would hang here.
    if (step == RestoreStep::Migrated && seen) busy_during = seen->status().busy;
  });
  seen = &bench.coordinator;
  // Lower case and blanks between the groups, as a user types it.
  std::string typed;
  const std::string code = bench.code();
  for (std::size_t i = 0; i < code.size(); ++i) {
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    // A blank follows each group of four: ABCDEFGH becomes "abcd efgh ", the last blank included.
    if (i % 4 == 3) typed += ' ';
  }
  auto restored = bench.coordinator.restore_backup(bench.bench.file.string(), typed);
  ASSERT_TRUE(restored.ok()) << display_text(restored.error());
  // The value was taken in the middle of the job, and the last line of the test shows it gone
  // again.
  EXPECT_EQ(busy_during, backup::coordinator::JobKind::Restore);
  EXPECT_EQ(restored->path, (bench.bench.data / (restored->space_id + ".sqlite3")).string());
  EXPECT_EQ(names_in(bench.bench.data), std::set<std::string>{restored->space_id + ".sqlite3"});
  EXPECT_FALSE(bench.coordinator.status().busy.has_value());
}

TEST(RestoreCoordinator, PlaintextLeftAfterAFailedRestoreBlocksBackupsAndRestores) {
  RestoreBench* inner = nullptr;
  CoordinatorBench bench(false, [&](RestoreStep step) {
    // `inner` is set once the bench exists, since the callback is made before it.
    if (step != RestoreStep::Decrypted || !inner) return;
    for (const std::string& name : names_in(inner->staging)) {
      const fs::path side = backup::staging::sidecars(inner->staging / name)[2];
      fs::create_directory(side);
      write_file(side / "inside");
    }
  });
  // From here on the callback plants its obstacle, so the next restore leaves plaintext that
  // cannot be deleted.
  inner = &bench.bench;
  auto failed = bench.coordinator.restore_backup(bench.bench.file.string(), bench.code());
  ASSERT_FALSE(failed.ok());
  const std::optional<std::string> blocked = bench.coordinator.status().blocked;
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(blocked->starts_with("明文临时文件删不掉,整批停下(不再产生新的明文副本):明文临时快照删不掉")) << *blocked;
  // The same call again must get the blocking sentence itself: it is turned away before a new
  // plaintext copy is made.
  auto again = bench.coordinator.restore_backup(bench.bench.file.string(), bench.code());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(display_text(again.error()), *blocked);
  EXPECT_TRUE(names_in(bench.bench.data).empty());
}

// A listening unix socket at `path`, closed (and its name left) on drop.
struct UnixSocket {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit UnixSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most 107 characters into the zeroed field, so the text stays terminated. A longer
    // path would be cut, and bind would make a socket under another name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~UnixSocket() { ::close(fd); }
};

TEST(RestoreCoordinator, APathThatIsNoRegularFileIsRefusedAtOnceToRestoreAndToVerify) {
  CoordinatorBench bench(false);
  const fs::path root = bench.bench.batch.root.path();
  const fs::path fifo = root / "pipe.qvbak";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // sun_path holds 108 bytes: the socket gets a short name of its own.
  const fs::path socket_path = fs::temp_directory_path() / ("qv-" + clock::new_ulid().substr(16) + ".qvbak");
  UnixSocket socket(socket_path);
  fs::create_directory(root / "folder.qvbak");
  // Shows that the type is judged on the target of a link. Read as a file, this one would never
  // end.
  fs::create_symlink("/dev/zero", root / "zero-link.qvbak");

  const NotAFileCase cases[] = {
      {"a named pipe", fifo, "命名管道"},
      {"/dev/zero", "/dev/zero", "字符设备"},
      {"/dev/null", "/dev/null", "字符设备"},
      {"a link to /dev/zero", root / "zero-link.qvbak", "字符设备"},
      {"a unix socket", socket_path, "套接字"},
      {"a directory", root / "folder.qvbak", "目录"},
  };
  fs::create_directories(bench.bench.staging);
  for (const NotAFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = "这不是一个普通文件,而是" + std::string(c.kind) + "——它不可能是备份文件,没有去读它";
    // A new watch for each path, so a created file is charged to the case that made it.
    CreateWatch staging_watch(bench.bench.staging);
    auto restored = answered_at_once(fifo, [&] { return bench.coordinator.restore_backup(c.path.string(), bench.code()); });
    // No value means that the call did not answer in time. ADD_FAILURE records it and lets the
    // loop go on to the other paths.
    if (!restored) {
      ADD_FAILURE() << "the restore waited on the path";
    } else if (restored->ok()) {
      ADD_FAILURE() << "restored";
    } else {
      EXPECT_EQ(display_text(restored->error()), expected);
    }
    EXPECT_EQ(staging_watch.created(), std::vector<std::string>{}) << "no staging file was ever made";
    EXPECT_TRUE(names_in(bench.bench.data).empty());
    EXPECT_FALSE(bench.coordinator.status().busy.has_value()) << "the job slot is free again";

    // The same path goes to the plain check as well, which must name the same kind of file without
    // the coordinator in front.
    auto verified = answered_at_once(fifo, [&] { return backup::verify_file(c.path, bench.bench.batch.settings.key); });
    if (!verified) {
      ADD_FAILURE() << "the verification waited on the path";
    } else if (verified->ok()) {
      ADD_FAILURE() << "verified";
    } else {
      EXPECT_EQ(verified->error(), backup::ReadError::not_a_file(c.kind));
    }
  }
  // The socket lies outside the test's root and closing it leaves its name, so it is removed by
  // hand.
  fs::remove(socket_path);
}

}  // namespace
}  // namespace quorvel::testing
