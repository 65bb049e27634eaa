// The coordinator's jobs over real spaces: manual batches, the listing and
// verification of their files, automatic runs on a virtual schedule with
// rotation, a batch stopped by plaintext it could not delete, jobs that
// meet while one runs, and a batch killed half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "backup/automatic/load.h"
#include "backup/automatic/save.h"
#include "backup/automatic/schedule.h"
#include "backup/config/load.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/read_backup.h"
#include "backup/staging/snapshot_guard.h"
#include "spaces/create.h"
#include "spaces/data_dir.h"
#include "spaces/spaces_fixture.h"
#include "support/child_process.h"
#include "support/test_space.h"

namespace quorvel::backup::coordinator::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::steps::Step;
using testing::TempDir;

// Wall and monotonic time that move only when the test says so.
struct VirtualClock {
  // Shared with the functions clock() returns, so advancing the time also moves it for a
  // coordinator built earlier. It is atomic because jobs may read the clock from another thread.
  std::shared_ptr<std::atomic<std::int64_t>> elapsed_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  // A fixed start at 15:00 keeps the outcome independent of the day the tests run. The six virtual
  // hours of the schedule test end at 21:00, well inside the same day.
  automatic::WallTime wall_start = automatic::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14).time_since_epoch()) + 15h;

  // Both clocks read the same counter and so cannot drift apart. The functions hold the counter
  // and the start by value and stay valid after this object is gone.
  BackupClock clock() const {
    return {[elapsed = elapsed_ns, start = wall_start] { return start + std::chrono::nanoseconds(elapsed->load()); },
            [elapsed = elapsed_ns] {
              return std::chrono::steady_clock::time_point(1h) + std::chrono::nanoseconds(elapsed->load());
            }};
  }
  automatic::WallTime wall() const { return clock().wall(); }
  void advance(std::chrono::nanoseconds by) { *elapsed_ns += by.count(); }
};

// A machine with its main space and `extra` spaces created as the notebook
// creates them, and the coordinator's files in production places.
struct Installed {
  // Members are initialised in the order they are declared, and the paths below are built from
  // this one, so it has to stay first.
  TempDir root;
  fs::path config_dir = root.file("config");
  fs::path data_dir = root.file("data");
  BackupPaths paths = BackupPaths::production(config_dir, data_dir, data_dir / "notebook.sqlite3");
  fs::path backups = data_dir / "backups";
  fs::path staging = data_dir / ".backup-staging";
  VirtualClock time;
  // The order in which a batch is expected to go through the spaces: main first, then the others
  // sorted by id and not by when they were created. Tests index into it to tell which space a
  // result belongs to.
  std::vector<std::string> ids{"main"};
  // The name expected in each space's trailer. The main space has none, which is different from an
  // empty name.
  std::map<std::string, std::optional<std::string>> names{{"main", std::nullopt}};

  explicit Installed(int extra) {
    testing::must_ok(spaces::ensure_data_dir(data_dir));
    (void)testing::must(spaces::create_main_db(data_dir));
    std::vector<std::string> created;
    for (int i = 0; i < extra; ++i) {
      const std::string name = "空间" + std::to_string(i + 1);
      spaces::CreatedSpace space = testing::must(spaces::create_space(data_dir, name));
      names[space.id] = name;
      created.push_back(space.id);
    }
    std::sort(created.begin(), created.end());  // the catalogue's order after main
    ids.insert(ids.end(), created.begin(), created.end());
  }

  // Each call builds a new coordinator over the same files and the same time, which is how a test
  // plays a restart of the program. The observer is called at the steps of a batch and can change
  // files or stop there.
  std::unique_ptr<BackupCoordinator> coordinator(engine::steps::Observer observer = {}) const {
    return std::make_unique<BackupCoordinator>(paths, "0.2.37", time.clock(), std::move(observer));
  }
  // The ceremony, with the default directory.
  static void set_up(BackupCoordinator& coordinator) {
    // Setup takes two calls: the first hands out the code and the second must be given it back
    // before backups are allowed. A failed assertion here leaves only this function, and the
    // calling test goes on.
    auto code = coordinator.begin_setup(std::nullopt);
    ASSERT_TRUE(code.ok()) << display_text(code.error());
    auto confirmed = coordinator.confirm_setup(*code);
    ASSERT_TRUE(confirmed.ok()) << display_text(confirmed.error());
  }
  // Taken from the settings file on disk and not from a coordinator, so checks made with it do not
  // depend on the object under test. If the file does not load as settings, std::get throws and
  // the test fails.
  BackupKey key() const { return std::get<config::BackupSettings>(config::load(paths.settings_file)).key; }
  std::set<std::string> backup_names() const {
    std::set<std::string> out;
    for (const std::string& name : testing::names_in(backups)) {
      if (name.ends_with(".qvbak")) out.insert(name);
    }
    return out;
  }
};

// Lets a test compare errors in a single expression. An unexpected success is recorded as a
// failure and a default error is returned, so the test carries on.
template <class T>
BackupError failure_of(const OrError<T, BackupError>& result) {
  if (!result.ok()) return result.error();
  ADD_FAILURE() << "it succeeded";
  return {};
}

// Matches the end of the name, so files that add a suffix after .sqlite3 are passed over. It
// throws if there is none, because going on with an empty path would make the caller act on the
// wrong place.
fs::path snapshot_in(const fs::path& staging) {
  for (const std::string& name : testing::names_in(staging)) {
    if (name.ends_with(".sqlite3")) return staging / name;
  }
  throw std::runtime_error("no snapshot in the staging directory");
}

TEST(CoordinatorJobsTest, ABatchMakesOneVerifiedFileASpaceListedNewestFirstAndVerifiedOnlyInPlace) {
  Installed machine(2);
  auto coordinator = machine.coordinator();
  EXPECT_EQ(failure_of(coordinator->run_backup()).kind, BackupError::Kind::NotSetUp);
  Installed::set_up(*coordinator);

  auto report = coordinator->run_backup();
  ASSERT_TRUE(report.ok()) << display_text(report.error());
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(report->skipped, 0u);
  EXPECT_FALSE(report->fatal || report->blocked);
  ASSERT_EQ(report->made.size(), 3u);
  // File i is dated 3 - i hours back, so the first one made is 3 hours old and the last 1 hour.
  // The listing below must therefore give them in reverse.
  for (std::size_t i = 0; i < 3; ++i) {
    const BackupMade& made = report->made[i];
    EXPECT_EQ(made.space_id, machine.ids[i]);
    // Distinct times, the last made the newest.
    fs::last_write_time(made.path, fs::file_time_type::clock::now() - std::chrono::hours(3 - i));
    auto verified = coordinator->verify_backup(made.path);
    ASSERT_TRUE(verified.ok()) << display_text(verified.error());
    EXPECT_EQ(verified->trailer.space_id, made.space_id);
    EXPECT_EQ(verified->trailer.space_name, machine.names[made.space_id]);
    // The bytes reported for a made backup count its plaintext. The bytes of a listed entry,
    // checked further down, are the size of the file.
    EXPECT_EQ(verified->trailer.plain_bytes, made.bytes);
  }

  // Names like backups that are not backup files are not listed.
  testing::write_file(machine.backups / ".qvbak", "x");
  testing::write_file(machine.backups / "upper.QVBAK", "x");
  fs::create_directory(machine.backups / "dir.qvbak");
  fs::create_symlink(report->made[0].path, machine.backups / "link.qvbak");
  // Four lookalikes are now in the directory: a bare suffix, an upper-case suffix, a directory and
  // a link to a real backup. A count of three shows that none of them got in.
  auto listed = coordinator->list_backups();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const BackupEntry& entry = (*listed)[i];
    // Newest first: entry 0 is made[2], dated one hour ago, and entry 2 is made[0].
    EXPECT_EQ(entry.path, report->made[2 - i].path);
    EXPECT_EQ(entry.file_name, fs::path(entry.path).filename().string());
    EXPECT_EQ(entry.bytes, fs::file_size(entry.path));
    EXPECT_TRUE(entry.modified_ms.has_value());
  }

  const fs::path elsewhere = machine.root.file("elsewhere");
  fs::create_directories(elsewhere);
  // An exact copy of a good backup, so the refusal below can only come from where it lies.
  fs::copy_file(report->made[0].path, elsewhere / fs::path(report->made[0].path).filename());
  EXPECT_EQ(display_text(failure_of(coordinator->verify_backup((elsewhere / fs::path(report->made[0].path).filename()).string()))),
            "只能验备份目录(" + machine.backups.string() + ")里的文件");
  EXPECT_EQ(display_text(failure_of(coordinator->verify_backup((machine.backups / "upper.QVBAK").string()))),
            "这不是一个 .qvbak 文件");
  // The place and the suffix are both right here, so the call gets as far as examining the file
  // and fails with the error kind of verification.
  EXPECT_EQ(failure_of(coordinator->verify_backup((machine.backups / "dir.qvbak").string())).kind,
            BackupError::Kind::Verify);

  fs::remove_all(machine.backups);
  EXPECT_EQ(coordinator->list_backups()->size(), 0u);  // a missing directory lists nothing
}

TEST(CoordinatorJobsTest, AutomaticRunsKeepTheirScheduleInVirtualTimeAndAFailedOneWaitsAWholeInterval) {
  Installed machine(2);
  auto coordinator = machine.coordinator();
  Installed::set_up(*coordinator);
  automatic::AutoFile state;
  state.enabled = true;
  state.every_minutes = 60;
  state.keep = 3;
  // Saved straight to the file while the coordinator exists, so the coordinator must read the
  // settings at the attempt and not keep a copy from its start.
  ASSERT_TRUE(automatic::save(machine.paths.auto_file, state).ok());

  std::vector<int> ran_at;
  std::string last_summary;
  automatic::WallTime last_run;
  // One attempt per virtual minute for six hours. With no earlier run the first attempt is due at
  // once, and after that one attempt in 60 is.
  for (int minute = 0; minute < 360; ++minute) {
    AutoTick tick = coordinator->run_auto_if_due();
    if (const Ran* ran = std::get_if<Ran>(&tick)) {
      ran_at.push_back(minute);
      EXPECT_EQ(ran->report.made.size(), 3u);
      last_summary = ran->summary;
      // Virtual time stands still during a run, so this is exactly the time the run itself saw.
      last_run = machine.time.wall();
    } else {
      EXPECT_EQ(tick, AutoTick(Skipped{{SkipReason::Kind::NotDue}})) << "minute " << minute;
    }
    machine.time.advance(1min);
  }
  EXPECT_EQ(ran_at, (std::vector<int>{0, 60, 120, 180, 240, 300}));
  // Each space gains one file per run and keeps three. Runs 1 to 3 remove nothing, and from the
  // fourth on each run removes one file in each of the three spaces.
  EXPECT_EQ(last_summary, "备好 3 个空间 · 清掉 3 份旧备份");

  // Each space keeps its newest three; the ledger and the directory agree.
  state = std::get<automatic::AutoFile>(automatic::load(machine.paths.auto_file));
  std::set<std::string> in_ledger;
  for (const std::string& id : machine.ids) {
    ASSERT_EQ(state.ledger[id].size(), 3u) << id;
    for (const automatic::LedgerEntry& entry : state.ledger[id]) {
      EXPECT_EQ(entry.dir, fs::canonical(machine.backups).string());
      in_ledger.insert(entry.file);
      EXPECT_TRUE(verify_file(machine.backups / entry.file, machine.key()).ok()) << entry.file;
    }
    // Sequence numbers are shared by all spaces, so a space's own numbers lie 3 apart. A space
    // that keeps 9, 12 and 15, for instance, gives 15 + 1 - 9 = 7, which is 3 * 3 - 2; any other
    // span would mean that the wrong files were kept.
    EXPECT_EQ(state.ledger[id].back().seq + 1 - state.ledger[id].front().seq, 3 * 3 - 2u) << id;
  }
  // Equality in both directions: no backup is left that the ledger does not know, and no entry
  // lacks its file.
  EXPECT_EQ(machine.backup_names(), in_ledger);
  // Six runs over three spaces used 18 numbers, 0 to 17. Removing old files does not give any
  // back.
  EXPECT_EQ(state.next_seq, 18u);
  EXPECT_EQ(state.last_success_at, automatic::stamp(last_run));
  EXPECT_EQ(state.last_result, last_summary);

  // A refused run (staging not clean) is recorded, and the next attempt
  // waits a whole interval although the last success is old.
  testing::write_file(machine.staging / "notes.txt");
  // The sweep succeeds as a call even though it leaves the block in place. The block is part of
  // the state, which is why it is read from status().
  ASSERT_TRUE(coordinator->retry_cleanup().ok());
  const std::optional<std::string> blocked = coordinator->status().blocked;
  ASSERT_TRUE(blocked);
  // The clock is at minute 360 and the last run was at 300, so an attempt is due and reaches the
  // block. Before that it would have been skipped as not due.
  EXPECT_EQ(coordinator->run_auto_if_due(), AutoTick(Refused{*blocked}));
  state = std::get<automatic::AutoFile>(automatic::load(machine.paths.auto_file));
  EXPECT_EQ(state.last_result, blocked);
  // A refusal changes the last result but not the last success, which must go on naming a run that
  // made backups.
  EXPECT_EQ(state.last_success_at, automatic::stamp(last_run));
  fs::remove(machine.staging / "notes.txt");
  ASSERT_FALSE(coordinator->retry_cleanup()->blocked);
  // The refused attempt at minute 360 starts a new interval. Minutes 361 to 419 are not due,
  // although the cause is gone and the last success dates from minute 300, and minute 420 runs.
  for (int minute = 1; minute < 60; ++minute) {
    machine.time.advance(1min);
    ASSERT_EQ(coordinator->run_auto_if_due(), AutoTick(Skipped{{SkipReason::Kind::NotDue}})) << minute;
  }
  machine.time.advance(1min);
  EXPECT_TRUE(std::holds_alternative<Ran>(coordinator->run_auto_if_due()));
}

TEST(CoordinatorJobsTest, AutomaticAttemptsThatDoNotRunSayWhy) {
  Installed machine(0);
  auto coordinator = machine.coordinator();
  // Backups are not set up either at this point, but being switched off is reported first.
  EXPECT_EQ(coordinator->run_auto_if_due(), AutoTick(Skipped{{SkipReason::Kind::Disabled}}));
  EXPECT_EQ(failure_of(coordinator->set_auto_enabled(true)).kind, BackupError::Kind::NotSetUp);
  automatic::AutoFile state;
  state.enabled = true;
  // Switching on through the coordinator has just been refused, so the file is written directly to
  // reach the state of enabled without setup.
  ASSERT_TRUE(automatic::save(machine.paths.auto_file, state).ok());
  EXPECT_EQ(coordinator->run_auto_if_due(), AutoTick(Skipped{{SkipReason::Kind::NotSetUp}}));

  // A pending ceremony refuses manual backups.
  ASSERT_TRUE(coordinator->begin_setup(std::nullopt).ok());
  EXPECT_EQ(display_text(failure_of(coordinator->run_backup())),
            "备份码还没核对完:把显示的码完整抄一遍输回去,才算设置好");

  testing::write_file(machine.paths.auto_file, "{\"keep\": 1}");
  // Setup is still pending too, yet the invalid file is what gets reported. Refusing must not
  // replace the file with defaults, or the user's other values would be lost.
  auto refused = coordinator->run_auto_if_due();
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_TRUE(std::get<Refused>(refused).text.starts_with("自动备份设置里有不合法的值(keep 至少是 2"));
  EXPECT_EQ(testing::read_file(machine.paths.auto_file), "{\"keep\": 1}");  // nothing written
}

TEST(CoordinatorJobsTest, PlaintextThatCannotBeDeletedStopsTheBatchAndBlocksUntilACleanSweep) {
  Installed machine(4);
  int stripped = 0;
  fs::path side;
  // Acts at the third space only, as the count goes up on Stripped steps alone. A directory with a
  // file in it takes the name of one of the snapshot's side files, and removing a file cannot
  // remove that, so the clean-up has to fail.
  auto coordinator = machine.coordinator([&](Step step) {
    if (step != Step::Stripped || ++stripped != 3) return;
    side = staging::sidecars(snapshot_in(machine.staging))[1];
    fs::create_directory(side);
    testing::write_file(side / "inside");
  });
  Installed::set_up(*coordinator);
  auto report = coordinator->run_backup();
  ASSERT_TRUE(report.ok()) << display_text(report.error());
  // Five spaces in all: two finished before the fault, the third failed, and the last two were
  // never started because the batch must not create more plaintext.
  ASSERT_EQ(report->made.size(), 2u);
  ASSERT_EQ(report->failed.size(), 1u);
  const BackupFailed& failed = report->failed[0];
  EXPECT_EQ(failed.space_id, machine.ids[2]);
  EXPECT_EQ(failed.leftover_kind, "unverified");
  ASSERT_TRUE(failed.leftover_path);
  EXPECT_TRUE(fs::exists(*failed.leftover_path));
  EXPECT_EQ(report->skipped, 2u);
  ASSERT_TRUE(report->fatal);
  EXPECT_TRUE(report->fatal->starts_with("明文临时文件删不掉,整批停下")) << *report->fatal;
  // The reason that ended the batch is kept as the block, word for word, so later refusals can
  // repeat it.
  EXPECT_EQ(report->blocked, report->fatal);
  EXPECT_EQ(coordinator->status().blocked, report->blocked);

  EXPECT_EQ(failure_of(coordinator->run_backup()), BackupError::of(BackupError::Kind::Blocked, *report->blocked));
  auto still = coordinator->retry_cleanup();  // the directory can't be swept
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->blocked);
  EXPECT_EQ(failure_of(coordinator->run_backup()).kind, BackupError::Kind::Blocked);

  fs::remove_all(side);
  auto cleaned = coordinator->retry_cleanup();
  ASSERT_TRUE(cleaned.ok());
  EXPECT_FALSE(cleaned->blocked);
  // The block is gone and nothing of the stopped batch is carried over: all five spaces are backed
  // up again, including the two that had succeeded.
  auto next = coordinator->run_backup();
  ASSERT_TRUE(next.ok()) << display_text(next.error());
  EXPECT_EQ(next->made.size(), 5u);
}

TEST(CoordinatorJobsTest, OneJobRunsWhileTheOthersAreRefusedAndReadersSeeAConsistentState) {
  Installed machine(2);
  // The observer uses the first promise to say that the batch has reached its snapshot, and waits
  // on the second before letting it go on.
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  auto coordinator = machine.coordinator([&](Step step) {
    // The exchange lets one call through. A promise can be set once, and the later spaces and the
    // last batch of the test pass this step again.
    if (step == Step::SnapshotTaken && first.exchange(false)) {
      reached.set_value();
      released.wait();
    }
  });
  Installed::set_up(*coordinator);
  const std::string settings_before = testing::read_file(machine.paths.settings_file);

  std::optional<OrError<BackupReport, BackupError>> running;
  std::thread job([&] { running.emplace(coordinator->run_backup()); });
  // Without this wait the calls below might come before the job has started, and the second backup
  // would become the running one.
  reached.get_future().wait();

  std::optional<OrError<BackupReport, BackupError>> second;
  std::thread other([&] { second.emplace(coordinator->run_backup()); });
  // The first job is still held at this point, so this join returns only because the second call
  // is refused at once. If it waited for its turn, the test would hang here.
  other.join();
  EXPECT_EQ(display_text(failure_of(*second)), "现在有一趟备份在跑,等它结束再备份");
  EXPECT_EQ(coordinator->run_auto_if_due(), AutoTick(Skipped{{SkipReason::Kind::Busy, JobKind::Backup}}));
  EXPECT_EQ(display_text(failure_of(coordinator->retry_cleanup())), "现在有一趟备份在跑,等它结束再清扫");
  // All four would change the settings or the automatic state while the job relies on them, so
  // they are refused with the same error, naming the running job.
  for (BackupError refused : {failure_of(coordinator->begin_setup(std::nullopt)),
                              failure_of(coordinator->set_dir(machine.root.file("moved").string())),
                              failure_of(coordinator->set_auto_enabled(true)), failure_of(coordinator->reset_auto())}) {
    EXPECT_EQ(refused, BackupError::busy(BackupError::Kind::BusyForBackup, JobKind::Backup));
  }
  // Reading is allowed during a job: the status names it, and the automatic status and the listing
  // still answer.
  BackupStatus status = coordinator->status();
  EXPECT_EQ(status.busy, JobKind::Backup);
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(coordinator->auto_status(), AutoStatus{});
  EXPECT_TRUE(coordinator->list_backups().ok());
  // A start-up sweep that meets a running job blocks backups.
  Status swept = coordinator->sweep_on_start();
  ASSERT_FALSE(swept.ok());
  EXPECT_TRUE(swept.error().message.starts_with("有一趟备份或清扫正在跑")) << swept.error().message;

  release.set_value();
  job.join();
  ASSERT_TRUE(running->ok()) << display_text(running->error());
  EXPECT_EQ((*running)->made.size(), 3u);
  EXPECT_EQ(testing::read_file(machine.paths.settings_file), settings_before);
  EXPECT_FALSE(coordinator->status().busy);
  EXPECT_EQ(failure_of(coordinator->run_backup()),
            BackupError::of(BackupError::Kind::Blocked, swept.error().message));
  ASSERT_FALSE(coordinator->retry_cleanup()->blocked);
  EXPECT_TRUE(coordinator->run_backup().ok());
}

TEST(CoordinatorJobsTest, ABatchKilledHalfWayLosesNeitherTheSettingsNorTheLedgerNorAnEarlierBackup) {
  // The two moments leave different remains: at the first a plaintext snapshot lies in staging,
  // and at the second the backup has just got its final name.
  const Step points[] = {Step::SnapshotTaken, Step::FinalNamed};
  for (Step point : points) {
    SCOPED_TRACE(static_cast<int>(point));
    Installed machine(2);
    auto coordinator = machine.coordinator();
    Installed::set_up(*coordinator);
    // Puts the automatic file on disk, so there is content to compare after the kill.
    ASSERT_TRUE(coordinator->set_auto_enabled(true).ok());
    auto earlier = coordinator->run_backup();
    ASSERT_TRUE(earlier.ok());
    const std::string settings = testing::read_file(machine.paths.settings_file);
    const std::string ledger = testing::read_file(machine.paths.auto_file);
    {
      testing::Child child([&](const testing::Child::Halt& halt) {
        int seen = 0;
        auto killed = machine.coordinator([&](Step step) {
          // Stops at the second time the step is reached, when one space is complete and another
          // is half done.
          if (step == point && ++seen == 2) halt();
        });
        (void)killed->run_backup();
      });
      // The kill must wait for the halt, or it could hit the child before it has written anything.
      ASSERT_TRUE(child.wait_until_halted());
      child.kill();
    }
    EXPECT_EQ(testing::read_file(machine.paths.settings_file), settings);
    EXPECT_EQ(testing::read_file(machine.paths.auto_file), ledger);
    for (const BackupMade& made : earlier->made) {
      EXPECT_TRUE(verify_file(made.path, machine.key()).ok()) << made.path;
    }
    // The next start sweeps what the killed batch left, and backups go on.
    auto restarted = machine.coordinator();
    EXPECT_TRUE(restarted->sweep_on_start().ok());
    auto next = restarted->run_backup();
    ASSERT_TRUE(next.ok()) << display_text(next.error());
    EXPECT_EQ(next->made.size(), 3u);
    // Covers the files of all three batches, including what the killed one had already named. A
    // half-written file, or one still under a temporary name, would fail here.
    for (const std::string& name : testing::names_in(machine.backups)) {
      EXPECT_TRUE(name.ends_with(".qvbak")) << name;
      EXPECT_TRUE(verify_file(machine.backups / name, machine.key()).ok()) << name;
    }
  }
}

TEST(CoordinatorJobsTest, AResultThatCannotBeSavedIsShownOnceAndAnUnreadableStateCanBeReset) {
  Installed machine(0);
  bool spoiled = false;
  // The flag limits this to the first step of the first run. Publishing the state puts a file at
  // this name, and a directory with content cannot be replaced by one, so the backup succeeds and
  // saving its result fails.
  auto coordinator = machine.coordinator([&](Step) {
    if (spoiled) return;
    spoiled = true;  // during the run, the state file's name becomes a non-empty directory
    fs::remove(machine.paths.auto_file);
    fs::create_directory(machine.paths.auto_file);
    testing::write_file(machine.paths.auto_file / "inside");
  });
  Installed::set_up(*coordinator);
  ASSERT_TRUE(coordinator->set_auto_enabled(true).ok());
  AutoTick tick = coordinator->run_auto_if_due();
  // The tick still reports a run: the backups exist, and the failed save is told separately
  // through the notice.
  ASSERT_TRUE(std::holds_alternative<Ran>(tick));
  EXPECT_EQ(std::get<Ran>(tick).summary, "备好 1 个空间");

  AutoStatus shown = coordinator->auto_status();
  ASSERT_TRUE(shown.pending_notice);
  EXPECT_TRUE(shown.pending_notice->starts_with("自动备份跑完了,但结果没能记下来(读写自动备份设置失败:发布自动备份设置失败:"))
      << *shown.pending_notice;
  EXPECT_TRUE(shown.pending_notice->ends_with(")——下次启动可能会多备一份"));
  ASSERT_TRUE(shown.problem);
  // With the file unreadable the status falls back to defaults: switched off, once in 1440 minutes
  // (24 hours), three files kept. The problem field tells this apart from a real choice.
  EXPECT_FALSE(shown.enabled);
  EXPECT_EQ(shown.every_minutes, 1440u);
  EXPECT_EQ(shown.keep, 3u);
  // Reading the notice used it up, so a second look shows it no longer. The problem stays, because
  // the file is still unreadable.
  AutoStatus again = coordinator->auto_status();
  EXPECT_EQ(again.problem, shown.problem);
  EXPECT_FALSE(again.pending_notice);

  fs::remove_all(machine.paths.auto_file);
  // This file parses, but a keep of 1 is below the minimum of 2. Resetting must work from such a
  // state, as it is the way out of it.
  testing::write_file(machine.paths.auto_file, "{\"enabled\": true, \"keep\": 1}");
  EXPECT_TRUE(coordinator->auto_status().problem);
  auto reset = coordinator->reset_auto();
  ASSERT_TRUE(reset.ok()) << display_text(reset.error());
  EXPECT_EQ(*reset, AutoStatus{});
}

TEST(CoordinatorJobsTest, TheSummaryNamesOnlyWhatHappened) {
  BackupReport one_made{{{"main", "/b/m.qvbak", 10}}, {}, 0, std::nullopt, std::nullopt};
  // The reports build on one another, each adding to the one before, so a case differs from the
  // previous one only in the parts its summary gains.
  BackupReport with_failure = one_made;
  with_failure.failed.push_back({"01JF3K2M4N5P6Q7R8S9T0VWXYZ", "坏了", std::nullopt, std::nullopt});
  BackupReport stopped = with_failure;
  stopped.skipped = 2;
  stopped.fatal = "明文临时文件删不掉";
  // The lists of a rotation are, in order, files removed, files given up for good and files to try
  // again, followed by the reason the space was not rotated. They count as 2, 1 and 2 files and 1
  // space in the last summary.
  const std::vector<SpaceRotation> rotations = {
      {"main", {"/b/a", "/b/b"}, {{"/b/c", "why"}}, {}, std::nullopt},
      {"01JF3K2M4N5P6Q7R8S9T0VWXYZ", {}, {}, {{"/b/d", "io"}, {"/b/e", "io"}}, "刚备好的那份文件已经不在了"},
  };
  struct Case {
    const BackupReport* report;
    std::vector<SpaceRotation> rotations;
    std::string summary;
  };
  const Case cases[] = {
      {&one_made, {}, "备好 1 个空间"},
      {&with_failure, {}, "备好 1 个空间 · 失败 1 个"},
      {&stopped, rotations,
       "备好 1 个空间 · 失败 1 个 · 还有 2 个根本没跑 · 整批停下:明文临时文件删不掉 · 清掉 2 份旧备份 · "
       "1 个空间这轮没清理(刚备好的那份复验没过) · 1 份旧文件从此不再自动管 · 2 份下次再试"},
  };
  // A part with nothing to count is left out together with its separator, so a plain success reads
  // as one short phrase.
  for (const Case& c : cases) EXPECT_EQ(summarize(*c.report, c.rotations), c.summary);
}

}  // namespace
}  // namespace quorvel::backup::coordinator::jobs
