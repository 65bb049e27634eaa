// The automatic-backup timer in virtual time: its ticks run the schedule,
// quiet runs stay quiet, every refusal is told once per tick, an exception
// in a tick does not end the process, and a stop request ends its sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "backup/automatic/save.h"
#include "setup/auto_backup_timer.h"
#include "shell_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace coordinator = backup::coordinator;
using namespace std::chrono_literals;
using app_lib::setup::AutoBackupEvent;

// Builds a run with the given numbers of made and failed backups and one rotation that deleted an
// old file but released nothing and left no note. The summary is fixed whatever the counts, so
// ran(0) also says one space was backed up and the test can expect the same event text everywhere.
coordinator::Ran ran(std::size_t made, std::size_t failed = 0) {
  coordinator::Ran r;
  for (std::size_t i = 0; i < made; ++i) r.report.made.push_back({"main", "/b/f.qvbak", 1});
  for (std::size_t i = 0; i < failed; ++i) r.report.failed.push_back({"other", "写不进去", std::nullopt, std::nullopt});
  r.rotations.push_back({"main", {"/b/old.qvbak"}, {}, {}, std::nullopt});
  r.summary = "备好 1 个空间";
  return r;
}

// The cases after the skipped tick start from ran(1), the quiet run, and change one thing: a
// failure, an empty result, a fatal or blocking text, a released file or a note. A case that
// raises an event therefore shows which change caused it.
TEST(AutoBackupTimer, OnlyRefusalsAndRunsWithSomethingToTellRaiseAnEvent) {
  struct Case {
    const char* what;
    coordinator::AutoTick tick;
    bool event;
  };
  coordinator::Ran fatal = ran(1);
  fatal.report.fatal = "整批停下";
  coordinator::Ran blocked = ran(1);
  blocked.report.blocked = "明文留着";
  coordinator::Ran released = ran(1);
  released.rotations[0].released.push_back({"/b/x.qvbak", "不是自动备份的"});
  coordinator::Ran noted = ran(1);
  noted.rotations[0].note = "刚备好的那份复验没过";
  const Case cases[] = {
      {"a skipped tick", coordinator::Skipped{{coordinator::SkipReason::Kind::NotDue}}, false},
      {"a quiet run that deleted an old file", ran(1), false},
      {"a run in which a space failed", ran(1, 1), true},
      {"a run that made nothing", ran(0), true},
      {"a run stopped by a fatal text", fatal, true},
      {"a run that blocked backups", blocked, true},
      {"a rotation that released a file", released, true},
      {"a rotation that left a note", noted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AutoBackupEvent> event = app_lib::setup::auto_event(c.tick);
    ASSERT_EQ(event.has_value(), c.event);
    if (event) {
      EXPECT_EQ(*event, (AutoBackupEvent{"ran:备好 1 个空间", "备好 1 个空间"}));
    }
  }
  EXPECT_EQ(app_lib::setup::auto_event(coordinator::Refused{"读不了"}), (AutoBackupEvent{"refused:读不了", "读不了"}));
}

// A main database with backups set up, a coordinator on virtual time whose
// timer sleeps by moving the time on, and the application whose windows
// receive the events.
struct TimerBench {
  ShellApp shell;
  TestSpace space;
  coordinator::BackupPaths paths = coordinator::BackupPaths::for_db(space.path);
  // Virtual seconds since the start. The wall clock and the steady clock both add this value to
  // their own base, so they move in step.
  std::shared_ptr<std::atomic<std::int64_t>> elapsed_s = std::make_shared<std::atomic<std::int64_t>>(0);
  // How many more sleeps succeed before one reports the end of the timer.
  std::shared_ptr<std::atomic<int>> sleeps_left = std::make_shared<std::atomic<int>>(0);
  // Called at every sleep, before the time moves on.
  std::function<void()> at_sleep = [] {};
  // Called at each reading of the wall clock, before the time is returned; a hook that throws
  // makes the clock itself fail.
  std::function<void()> at_wall = [] {};
  std::shared_ptr<coordinator::BackupCoordinator> backup;
  std::ostringstream err;

  TimerBench() {
    const auto start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 15h;
    coordinator::BackupClock clock{
        [this, start] {
          at_wall();
          return std::chrono::system_clock::time_point(start) + std::chrono::seconds(elapsed_s->load());
        },
        [this] { return std::chrono::steady_clock::time_point(1h) + std::chrono::seconds(elapsed_s->load()); },
        [this](std::stop_token, std::chrono::milliseconds span) {
          at_sleep();
          // The old value decides: with 3 left, three sleeps move the time on and return true, and
          // the fourth returns false, which ends the timer. at_sleep has then run four times, the
          // last time after the final tick.
          if (sleeps_left->fetch_sub(1) <= 0) return false;
          *elapsed_s += std::chrono::duration_cast<std::chrono::seconds>(span).count();
          return true;
        }};
    backup = std::make_shared<coordinator::BackupCoordinator>(paths, "0.2.37", clock);
    // The ceremony is completed here so that ticks meet a configured backup. The check below is an
    // EXPECT because a fatal assertion cannot be used in a constructor.
    const std::string code = backup->begin_setup(std::nullopt).value();
    EXPECT_TRUE(backup->confirm_setup(code).ok());
  }
  // Writes the state file directly and leaves its other fields at their defaults. A failed ASSERT
  // leaves only this function, not the test that called it.
  void schedule(std::uint32_t every_minutes, std::uint32_t keep) {
    backup::automatic::AutoFile state;
    state.enabled = true;
    state.every_minutes = every_minutes;
    state.keep = keep;
    ASSERT_TRUE(backup::automatic::save(paths.auto_file, state).ok());
  }
  // The timer's whole life: `ticks` ticks a minute apart, then the end.
  void run(int ticks) {
    *sleeps_left = ticks;
    // Joining before returning means the hooks, the error text and the sent events can be read
    // afterwards without a lock.
    std::jthread timer = app_lib::setup::spawn_auto_backup_timer(shell.app, backup, 60s, err);
    ASSERT_TRUE(timer.joinable());
    timer.join();
  }
  std::set<std::string> backups() const {
    std::set<std::string> names;
    // Before the first backup the directory may not exist, and iterating over it would throw.
    if (!fs::exists(paths.default_dir)) return names;
    for (const auto& entry : fs::directory_iterator(paths.default_dir)) names.insert(entry.path().filename().string());
    return names;
  }
};

// 480 ticks a minute apart on a 60-minute schedule give 480 / 60 = 8 runs.
TEST(AutoBackupTimer, EightVirtualHoursOfHourlyBackupsMakeEightRunsAndKeepTheNewestThree) {
  TimerBench bench;
  bench.schedule(60, 3);
  std::set<std::string> ever;
  std::vector<std::size_t> seen_at_sleep;
  // Rotation deletes older files on the way, so the names are gathered at each sleep; the
  // directory at the end shows just the three that were kept. The sleep that ends the timer also
  // calls this, so a file made by the last tick is counted.
  bench.at_sleep = [&] {
    const std::set<std::string> now = bench.backups();
    ever.insert(now.begin(), now.end());
    seen_at_sleep.push_back(ever.size());
  };
  bench.run(8 * 60);
  // The timer sleeps before its first tick, so the first entry is taken before anything has run.
  EXPECT_EQ(seen_at_sleep.front(), 0u) << "the first minute runs nothing";
  EXPECT_EQ(ever.size(), 8u);
  EXPECT_EQ(bench.backups().size(), 3u);
  EXPECT_TRUE(bench.shell.shell.events_named("backup://auto").empty()) << "quiet runs raise no event";
  EXPECT_EQ(bench.err.str(), "");
}

TEST(AutoBackupTimer, AnUnreadableStateFileIsToldAtEveryTick) {
  TimerBench bench;
  std::ofstream(bench.paths.auto_file) << "{not json";
  bench.run(3);
  const auto events = bench.shell.shell.events_named("backup://auto");
  ASSERT_EQ(events.size(), 3u);
  // The refusal's wording is not spelled out in this test: it is taken from the first event, and
  // the reason, the later events and the error lines are checked against it.
  const app_lib::dispatch::Json first = app_lib::dispatch::Json::parse(events[0].payload);
  EXPECT_EQ(first["reason"], "refused:" + first["text"].get<std::string>());
  for (const SentEvent& event : events) {
    EXPECT_EQ(event.target, "*");
    EXPECT_EQ(event.payload, events[0].payload);
  }
  const std::string line = "WARN 自动备份:" + first["text"].get<std::string>() + "\n";
  EXPECT_EQ(bench.err.str(), line + line + line);
}

TEST(AutoBackupTimer, AnExceptionInATickIsWrittenAndTheNextTickRuns) {
  TimerBench bench;
  bench.schedule(1, 3);
  int walls = 0;
  // Installed after the bench is built and the schedule saved, so the first reading counted here,
  // the one that throws, belongs to the timer thread.
  bench.at_wall = [&] {
    if (++walls == 1) throw std::runtime_error("时钟坏了");
  };
  bench.run(3);
  // Only the start of the text is compared, which leaves room for lines written by later ticks.
  EXPECT_TRUE(bench.err.str().starts_with("WARN 自动备份:时钟坏了\n")) << bench.err.str();
  EXPECT_FALSE(bench.backups().empty()) << "a later tick ran";
}

TEST(AutoBackupTimer, AStopRequestEndsTheSleepAndTestModeStartsNoTimer) {
  ShellApp shell;
  TestSpace space;
  // No clock is passed, so this coordinator does not run on the bench's virtual time and the
  // day-long interval below is a real one.
  auto backup = std::make_shared<coordinator::BackupCoordinator>(coordinator::BackupPaths::for_db(space.path), "0.2.37");
  std::ostringstream err;
  {
    std::jthread timer = app_lib::setup::spawn_auto_backup_timer(shell.app, backup, 24h, err);
    ASSERT_TRUE(timer.joinable());
    // The destructor requests the stop and joins: this returns at once
    // instead of after a day.
  }
  ::setenv("VD_DB_PATH", space.path.c_str(), 1);
  // Whether this is test mode is settled before the call returns, so the variable can be removed
  // right after it. Left set, it would affect later tests in this process.
  std::jthread none = app_lib::setup::spawn_auto_backup_timer(shell.app, backup, 1ms, err);
  ::unsetenv("VD_DB_PATH");
  EXPECT_FALSE(none.joinable());
  ::setenv("VD_DB_PATH", "", 1);
  // This timer does start. It is declared after the error stream and the coordinator, so it is
  // stopped and joined before they are destroyed.
  std::jthread empty_env = app_lib::setup::spawn_auto_backup_timer(shell.app, backup, 24h, err);
  ::unsetenv("VD_DB_PATH");
  EXPECT_TRUE(empty_env.joinable()) << "an empty VD_DB_PATH is no test mode";
}

}  // namespace
}  // namespace quorvel::testing
