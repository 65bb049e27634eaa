// The backup engine over real spaces: what a batch makes, what each failing
// step leaves, and which failures stop the batch.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "backup/engine/backup_all.h"
#include "backup/engine/engine_steps.h"
#include "backup/read_backup.h"
#include "backup/staging/snapshot_guard.h"
#include "backup/staging/sweep.h"
#include "backup_bytes.h"
#include "db/private_temp_dir.h"
#include "support/create_watch.h"
#include "engine_fixture.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "spaces/spaces_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace engine = backup::engine;
using engine::steps::Step;

// Runs whole batches over spaces in a temporary root and judges three things: the outcome list,
// the names left in the backup and staging directories, and the exact failure texts. EngineBatch
// keeps the source spaces open while the engine reads them. Tests that only set up a situation
// call batch.run(); tests that interfere midway go through run_observed, whose callback gets each
// Step and can damage files at that moment. What a callback touches must exist at its step: the
// snapshot at SnapshotTaken and Stripped, the partial file at Encrypting, the named backup at
// FinalNamed.
const std::string MAIN_ID = "main";
const std::string SECOND_ID = "01JF3K2M4N5P6Q7R8S9T0VWXYZ";
// Differs from SECOND_ID in the last character only, so both give the same eight-character part,
// 01JF3K2M, in a backup's file name; the rest of the name has to keep them apart.
const std::string THIRD_ID = "01JF3K2M4N5P6Q7R8S9T0VWXY0";

// Holds only for an outcome that was not made: std::get throws bad_variant_access otherwise. The
// reference points into `outcome`, which must outlive it.
const engine::SpaceFailure& failure_of(const engine::SpaceBackupOutcome& outcome) {
  return std::get<engine::SpaceFailure>(outcome.result);
}
// The counterpart for a made outcome, so tests assert made() first; on a failed space std::get
// throws.
const engine::MadeFile& made_of(const engine::SpaceBackupOutcome& outcome) {
  return std::get<engine::MadeFile>(outcome.result);
}

// The plaintext snapshot in the staging directory while a space is backed up.
fs::path snapshot_in(const fs::path& staging) {
  // The suffix must end the name, so a side file such as x.sqlite3-wal is passed over and only the
  // database itself matches.
  for (const std::string& name : names_in(staging)) {
    if (name.ends_with(".sqlite3")) return staging / name;
  }
  // Throwing keeps a callback that runs at the wrong step from going on with an empty path, which
  // would turn its side-file paths into names in the working directory.
  throw std::runtime_error("no snapshot in the staging directory");
}

// Calls the engine's step-reporting entry directly, so it has to make the backup directory itself
// first, which batch.run() otherwise does.
engine::BackupBatchResult run_observed(EngineBatch& batch, const engine::steps::Observer& after) {
  batch.prepare();
  return engine::steps::backup_all(batch.spaces, batch.settings, batch.staging, "0.2.37", after);
}

// Compares each backup three ways: the outcome against the file's own trailer, the decrypted size
// against the recorded one, and the decrypted rows against the live source.
TEST(BackupEngine, ABatchOverRealSpacesMakesOneVerifiedFileEachHoldingTheSpace) {
  EngineBatch batch;
  for (const std::string& id : {MAIN_ID, SECOND_ID, THIRD_ID}) batch.add_space(id);
  // Larger than SQLite's page cache: a step that spilled pages into a
  // temporary file would do it here. None does since the strip no longer
  // rebuilds the copy; whatever one spilled would have to land in the
  // private directory, never in the system's.
  TestSpace& large = *batch.sources[0];
  const std::string idea = must(notes::capture(large.conn, large.clock, "大图"));
  // 3 << 20 is 3,145,728 bytes, more than SQLite's default page cache of 2,048,000 bytes.
  std::vector<unsigned char> image(3 << 20, 0x5A);
  image[0] = 0x89;
  must(images::attach(large.conn, large.clock, idea, image, "image/png"));
  const char* system_tmp = std::getenv("SQLITE_TMPDIR");
  ASSERT_NE(system_tmp, nullptr) << "the test main sets it";
  // Has to exist before the batch starts. SQLite on Unix unlinks a temporary file right after
  // opening it, so listing the directory afterwards would show nothing even if one had been made.
  CreateWatch system_watch(system_tmp);

  engine::BackupBatchResult result = batch.run();
  // Asked before the restored copies are opened further down, so that only the batch's own work is
  // judged.
  EXPECT_EQ(system_watch.created(), std::vector<std::string>{});
  ASSERT_FALSE(result.fatal.has_value()) << result.fatal->display_text();
  ASSERT_EQ(result.outcomes.size(), 3u);
  EXPECT_TRUE(names_in(batch.staging).empty());
  // This count sees only names ending in .qvbak and the next one sees every name; both being 3
  // means that nothing else lies in the directory.
  EXPECT_EQ(batch.backup_names().size(), 3u);
  EXPECT_EQ(names_in(batch.backups).size(), 3u) << "no partial file stays";

  for (std::size_t i = 0; i < 3; ++i) {
    const engine::SpaceBackupOutcome& outcome = result.outcomes[i];
    SCOPED_TRACE(outcome.space_id);
    EXPECT_EQ(outcome.space_id, batch.spaces[i].id);
    // The message operand is evaluated only when the assertion fails, that is, when the result
    // does hold a SpaceFailure.
    ASSERT_TRUE(outcome.made()) << failure_of(outcome).message;
    const engine::MadeFile& made = made_of(outcome);
    EXPECT_EQ(made.path.parent_path(), batch.backups);
    // substr takes at most eight characters: the long ids give quorvel-01JF3K2M- and the
    // four-letter id gives quorvel-main-.
    EXPECT_TRUE(made.path.filename().string().starts_with("quorvel-" + outcome.space_id.substr(0, 8) + "-"));
    auto verified = backup::verify_file(made.path, batch.settings.key);
    ASSERT_TRUE(verified.ok()) << verified.error().display_text();
    EXPECT_EQ(verified->salt, made.salt);
    EXPECT_EQ(verified->trailer.plain_bytes, made.plain_bytes);
    EXPECT_EQ(verified->trailer.space_id, outcome.space_id);
    // The schema version is written out here and in the v36, v37 and v38 sentences of the next
    // test, so a new schema version has to change them together.
    EXPECT_EQ(verified->trailer.user_version, 37);
    EXPECT_EQ(verified->trailer.app_version, "0.2.37");
    // 24 characters is the length of a UTC time with milliseconds, as in 2024-05-01T08:00:00.000Z.
    EXPECT_EQ(verified->trailer.created_at.size(), 24u);

    const fs::path restored = batch.root.file("restored-" + std::to_string(i) + ".sqlite3");
    decrypt_to(made.path, batch.settings.key, restored);
    EXPECT_EQ(fs::file_size(restored), made.plain_bytes);
    DatabaseRows copy = rows_of(restored);
    DatabaseRows source = rows_of(batch.spaces[i].path);
    EXPECT_EQ(copy.integrity, "ok");
    EXPECT_EQ(copy.thumbs, 0) << "derived data is stripped";
    // Proves that the strip worked on the copy: the live source still has its thumbnail. Without
    // this check, a source that never had one would make the zero above meaningless.
    EXPECT_EQ(source.thumbs, 1);
    EXPECT_EQ(copy.rows, source.rows);
  }
  // Two files made in one batch under the same key must not share a salt.
  EXPECT_NE(made_of(result.outcomes[0]).salt, made_of(result.outcomes[1]).salt);
}

// The two bad spaces stand between two good ones, so the success of the fourth shows that the
// batch went on after each failure.
TEST(BackupEngine, ASpaceThatFailsItsChecksFailsAloneWithItsSentence) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  TestSpace& old = batch.add_space(SECOND_ID);
  TestSpace& swapped = batch.add_space(THIRD_ID);
  batch.add_space("01JF3K2M4N5P6Q7R8S9T0VWXY1");
  // Set through the open connection after the space was described, so the engine can learn of it
  // only by asking the database itself.
  must_exec(old.conn, "PRAGMA user_version = 36");
  // The third space's file is replaced by another file after the catalogue.
  const fs::path replaced = swapped.path;
  fs::copy_file(replaced, batch.root.file("copy.sqlite3"));
  // The rename puts a different file with the same bytes under the old path. Copying over the path
  // instead would keep the old file's identity, and the check would have nothing to notice.
  fs::rename(batch.root.file("copy.sqlite3"), replaced);
  const std::set<std::string> swapped_before{};

  engine::BackupBatchResult result = batch.run();
  ASSERT_FALSE(result.fatal.has_value());
  ASSERT_EQ(result.outcomes.size(), 4u);
  EXPECT_TRUE(result.outcomes[0].made());
  EXPECT_TRUE(result.outcomes[3].made());
  // The whole value is compared, so the failure must also say that nothing was left on disk, not
  // just carry the right sentence.
  EXPECT_EQ(failure_of(result.outcomes[1]),
            (engine::SpaceFailure{engine::Nothing{}, "空间 " + SECOND_ID + " 的库版本是 v36,本程序是 v37——版本对不上的库不备"}));
  EXPECT_EQ(failure_of(result.outcomes[2]),
            (engine::SpaceFailure{engine::Nothing{}, "空间 " + THIRD_ID +
                                                         " 的库文件在这中间被换过了(物理身份对不上)——这一份不备,免得把别人的库按这个空间的身份存下来"}));
  EXPECT_EQ(batch.backup_names().size(), 2u);
  EXPECT_TRUE(names_in(batch.staging).empty());

  // The other direction: a database newer than the program is refused with the same sentence as an
  // older one.
  must_exec(old.conn, "PRAGMA user_version = 38");
  // Drops the swapped space at index 2. The old space stays at index 1, so the checks below keep
  // reading outcomes[1].
  batch.spaces.erase(batch.spaces.begin() + 2);
  result = batch.run();
  EXPECT_EQ(failure_of(result.outcomes[1]).message,
            "空间 " + SECOND_ID + " 的库版本是 v38,本程序是 v37——版本对不上的库不备");
  batch.spaces[1].path = batch.root.file("gone.sqlite3");
  result = batch.run();
  // Only the start is compared, because what follows the colon is the reason given for the failed
  // open.
  EXPECT_TRUE(failure_of(result.outcomes[1]).message.starts_with(
      "空间 " + SECOND_ID + " 的库打不开 " + batch.root.file("gone.sqlite3").string() + ":"))
      << failure_of(result.outcomes[1]).message;
}

TEST(BackupEngine, AStagingPathThatIsALinkStopsTheBatchAtTheFirstSpace) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  batch.add_space(SECOND_ID);
  fs::create_directory(batch.root.file("elsewhere"));
  // The link leads to a real, writable directory, so an engine that followed it would succeed and
  // leave a plaintext copy there.
  fs::create_directory_symlink(batch.root.file("elsewhere"), batch.staging);

  engine::BackupBatchResult result = batch.run();
  const std::string text = batch.staging.string() +
                           " 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本";
  // Two spaces were asked for and one outcome comes back: the batch ends at the first, and the
  // second is not listed as failed.
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(failure_of(result.outcomes[0]), (engine::SpaceFailure{engine::Nothing{}, text}));
  ASSERT_TRUE(result.fatal.has_value());
  EXPECT_EQ(*result.fatal, (engine::BatchFatal{engine::BatchFatal::Kind::Staging, text}));
  EXPECT_TRUE(names_in(batch.root.file("elsewhere")).empty());
  EXPECT_TRUE(batch.backup_names().empty());
}

TEST(BackupEngine, TwoBackupsOfASpaceInOneSecondHaveTwoNames) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  // The same descriptor twice makes two backups of one id right after each other. The time in a
  // name goes down to the second only, as in 20261214T154220Z, so it cannot separate them alone.
  batch.spaces.push_back(batch.spaces[0]);
  engine::BackupBatchResult result = batch.run();
  ASSERT_EQ(result.outcomes.size(), 2u);
  ASSERT_TRUE(result.outcomes[0].made() && result.outcomes[1].made());
  EXPECT_NE(made_of(result.outcomes[0]).path, made_of(result.outcomes[1]).path);
  EXPECT_EQ(batch.backup_names().size(), 2u);
}

TEST(BackupEngine, AFileThatFailsItsSelfVerificationIsDeletedAndNotReported) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  batch.add_space(SECOND_ID);
  int named = 0;
  engine::BackupBatchResult result = run_observed(batch, [&](Step step) {
    // `named` goes up only at FinalNamed, because the left side of || ends the test at other
    // steps. It is 0 for the first file, which is damaged, and 1 for the second, which is left
    // alone.
    if (step != Step::FinalNamed || named++ != 0) return;
    // One byte of the first data frame changed on disk.
    const fs::path file = batch.backups / *batch.backup_names().begin();
    std::string bytes = read_file(file);
    // The exclusive or changes the byte whatever its value was; a fixed value could equal the one
    // already there.
    bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
    write_file(file, bytes);
  });
  ASSERT_FALSE(result.fatal.has_value());
  ASSERT_EQ(result.outcomes.size(), 2u);
  EXPECT_EQ(failure_of(result.outcomes[0]),
            (engine::SpaceFailure{engine::Nothing{}, "自验没过:备份文件认证失败(被改过,或不是这把钥的)"}));
  EXPECT_TRUE(result.outcomes[1].made());
  EXPECT_EQ(batch.backup_names(), std::set<std::string>{made_of(result.outcomes[1]).path.filename().string()});
}

// The self-verification reads the file while it is written: bytes changed
// on disk before it reads them fail the space before the file is named.
TEST(BackupEngine, AFileChangedWhileItIsWrittenFailsItsSelfVerificationBeforeItIsNamed) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  bool named = false;
  engine::BackupBatchResult result = run_observed(batch, [&](Step step) {
    if (step == Step::FinalNamed) named = true;
    if (step != Step::Encrypting) return;
    // The magic of the header just written, before the reading sees it.
    const fs::path partial = batch.backups / *names_in(batch.backups).begin();
    // Opening for reading and writing keeps the bytes in place; opening for output alone would cut
    // the file to nothing and test a different fault.
    std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('X');
  });
  ASSERT_FALSE(result.fatal.has_value());
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(failure_of(result.outcomes[0]),
            (engine::SpaceFailure{engine::Nothing{},
                                  "自验没过:备份文件结构不对:魔数不对,这不是青札备份文件(或版本不同)"}));
  // The file was refused under its partial name, so a reader of the backup directory never saw it
  // as a .qvbak file.
  EXPECT_FALSE(named);
  EXPECT_TRUE(batch.all_names().empty()) << "the partial file and the snapshot are gone";
}

// A writer that fails midway (here the file-size limit, as a full disk
// would) ends the reading behind it: the batch neither hangs nor keeps the
// partial file, and reports the writer's failure.
TEST(BackupEngine, AWriterThatFailsMidwayLeavesNoFileAndReportsItsFailure) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, the "File too large" expected below.
  const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
  engine::BackupBatchResult result = run_observed(batch, [&](Step step) {
    if (step != Step::Encrypting) return;
    const fs::path partial = batch.backups / *names_in(batch.backups).begin();
    // Leaves room for 1000 more bytes, so the writer fails after some progress. Only the soft
    // limit is lowered: with the hard one kept, the old value can be set again without privileges.
    const rlimit limit{fs::file_size(partial) + 1000, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  });
  // The limit holds for the whole process, so it is put back before any check on the result can
  // leave the test.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, ignored);
  ASSERT_FALSE(result.fatal.has_value());
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(failure_of(result.outcomes[0]), (engine::SpaceFailure{engine::Nothing{}, "写帧失败:File too large"}));
  EXPECT_TRUE(batch.all_names().empty()) << "the partial file and the snapshot are gone";
}

TEST(BackupEngine, AFailedFileThatCannotBeDeletedIsReportedInvalid) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  fs::path moved_aside;
  engine::BackupBatchResult result = run_observed(batch, [&](Step step) {
    if (step != Step::FinalNamed) return;
    // A non-empty directory where the file was: refused as a file and not
    // deletable as one.
    const fs::path file = batch.backups / *batch.backup_names().begin();
    // Remembers the final name, which the failure must report although a directory now stands
    // there.
    moved_aside = file;
    fs::remove(file);
    fs::create_directory(file);
    write_file(file / "inside");
  });
  ASSERT_EQ(result.outcomes.size(), 1u);
  const engine::SpaceFailure& failure = failure_of(result.outcomes[0]);
  EXPECT_EQ(failure.leftover, engine::Artifact(engine::Invalid{moved_aside}));
  EXPECT_EQ(failure.message, "自验没过:这不是一个普通文件,而是目录——它不可能是备份文件,没有去读它;"
                             "而且这个坏文件也删不掉(Is a directory)——它不是一份可用的备份");
  // A bad file that stays is encrypted, so it fails its own space only; undeletable plaintext, in
  // the next test, ends the batch.
  EXPECT_FALSE(result.fatal.has_value());
}

TEST(BackupEngine, PlaintextThatCannotBeDeletedStopsTheBatch) {
  struct Case {
    const char* what;
    bool break_backup_dir;  // the step after the snapshot fails as well
  };
  for (const Case& c : {Case{"after the file is written", false}, Case{"after a failed step", true}}) {
    SCOPED_TRACE(c.what);
    EngineBatch batch;
    batch.add_space(MAIN_ID);
    batch.add_space(SECOND_ID);
    fs::path side;
    engine::BackupBatchResult result = run_observed(batch, [&](Step step) {
      // `side` serves as the flag that the obstacle is in place, so it is planted once.
      if (step != Step::Stripped || !side.empty()) return;
      // A directory with a file in it takes the name of one of the snapshot's side files;
      // unlinking it fails with "Is a directory".
      side = backup::staging::sidecars(snapshot_in(batch.staging))[1];
      fs::create_directory(side);
      write_file(side / "inside");
      if (c.break_backup_dir) {
        // With a regular file where the backup directory was, creating the partial file under it
        // fails with "Not a directory".
        fs::remove_all(batch.backups);
        write_file(batch.backups);
      }
    });
    ASSERT_EQ(result.outcomes.size(), 1u) << "no space after the stop";
    ASSERT_TRUE(result.fatal.has_value());
    const std::string cleanup = "明文临时快照删不掉(1 处),盘上留着**明文数据库副本**:" + side.string() + " —— Is a directory";
    EXPECT_EQ(*result.fatal, (engine::BatchFatal{engine::BatchFatal::Kind::PlaintextUndeletable, cleanup}));
    const engine::SpaceFailure& failure = failure_of(result.outcomes[0]);
    if (c.break_backup_dir) {
      EXPECT_EQ(failure.leftover, engine::Artifact(engine::Nothing{}));
      EXPECT_TRUE(failure.message.starts_with("建备份文件失败 " + batch.backups.string() + "/.qvbak-partial-"))
          << failure.message;
      EXPECT_TRUE(failure.message.ends_with(":Not a directory;另外:" + cleanup)) << failure.message;
    } else {
      // The backup was written under its final name but the batch stopped before checking it, so
      // it is kept and reported as unverified, neither made nor invalid.
      ASSERT_TRUE(std::holds_alternative<engine::Unverified>(failure.leftover));
      const fs::path unverified = std::get<engine::Unverified>(failure.leftover).path;
      EXPECT_EQ(failure.message,
                cleanup + "。⚠ 这个空间的备份文件已经写出来了,但**没来得及自验**:" + unverified.string());
      EXPECT_EQ(batch.backup_names(), std::set<std::string>{unverified.filename().string()});
      // The snapshot itself is gone; only the undeletable side file stays.
      EXPECT_EQ(names_in(batch.staging), std::set<std::string>{side.filename().string()});
    }
  }
}

TEST(BackupEngine, ABatchRemovesAKilledRunsLeftoversAndNothingElse) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  fs::create_directories(batch.backups);
  // The first two names are what a killed run leaves and must go. A stranger's file and an older
  // finished backup must stay, and so must the directory below, although its name starts like a
  // partial file's.
  for (const char* name : {".qvbak-partial-01JF3M9Q4X7G8H2K5N6P8R0T1V", ".qvbak-write-probe-01JF3M9Q4X7G8H2K5N6P8R0T1V",
                           "notes.txt", "quorvel-main-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak"}) {
    write_file(batch.backups / name, "old");
  }
  fs::create_directory(batch.backups / ".qvbak-partial-dir");
  engine::BackupBatchResult result = batch.run();
  ASSERT_TRUE(result.outcomes.at(0).made());
  std::set<std::string> names = names_in(batch.backups);
  // Takes out the name of the new backup, which cannot be known beforehand, so the rest can be
  // compared exactly.
  names.erase(made_of(result.outcomes[0]).path.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".qvbak-partial-dir", "notes.txt",
                                          "quorvel-main-20261214T154220Z-01JF3M9Q4X7G8H2K5N6P8R0T1V.qvbak"}));
}

TEST(BackupEngine, AnEmptyListTouchesNeitherDirectory) {
  EngineBatch batch;
  // Called without prepare(), which would make the backup directory itself and hide whether the
  // engine had.
  engine::BackupBatchResult result = engine::backup_all({}, batch.settings, batch.staging, "0.2.37");
  EXPECT_TRUE(result.outcomes.empty());
  EXPECT_FALSE(result.fatal.has_value());
  EXPECT_FALSE(fs::exists(batch.backups));
  EXPECT_FALSE(fs::exists(batch.staging));
}

TEST(BackupEngine, TheSnapshotIsPrivateFromItsFirstByte) {
  EngineBatch batch;
  batch.add_space(MAIN_ID);
  const mode_t old_mask = ::umask(0);  // so the file's own mode shows
  std::vector<unsigned> modes;
  engine::BackupBatchResult result = run_observed(batch, [&](Step step) {
    // Sampled at the first step after the copy is taken, as a later look could miss a mode
    // tightened afterwards.
    if (step == Step::SnapshotTaken) modes.push_back(mode_of(snapshot_in(batch.staging)));
  });
  ::umask(old_mask);
  EXPECT_TRUE(result.outcomes.at(0).made());
  // One entry also proves that the step was reached once; an empty list would mean that no mode
  // was looked at.
  EXPECT_EQ(modes, std::vector<unsigned>{0600});
}

}  // namespace
}  // namespace quorvel::testing
