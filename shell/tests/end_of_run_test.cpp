// Quitting while a backup job runs: the end of the run takes no longer
// than its budget whatever the job does, and the next start leaves nothing
// of the job it abandoned. The job here never ends at all, as one stuck in
// the file system would not; the application runs in a child process,
// which the end of the run must end by itself.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "setup/end_of_run.h"
#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "support/child_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using app_lib::dispatch::Json;
using backup::coordinator::BackupCoordinator;

app_lib::setup::SetupPaths quitting_machine(const fs::path& root) {
  return app_lib::setup::SetupPaths{
      .test_db = std::nullopt,
      .data_dir = [root]() -> Result<fs::path> { return root / "data"; },
      .config_dir = [root]() -> Result<fs::path> { return root / "config"; },
  };
}

std::set<std::string> entries_of(const fs::path& dir, std::string_view ending = "") {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(ending)) names.insert(name);
  }
  return names;
}

enum class Job { Backup, Restore };

TEST(EndOfRun, QuittingDuringAJobThatNeverEndsEndsTheProcessAndTheNextStartLeavesNothingOfIt) {
  struct Case {
    const char* what;
    Job job;
  };
  const Case cases[] = {
      {"a backup in the middle of encrypting", Job::Backup},
      {"a restore with its plaintext decrypted", Job::Restore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path machine = root.path() / "machine";
    std::string code;
    std::string file;
    {
      ShellApp first;
      first.start(quitting_machine(machine));
      code = first.call_ok("backup_begin_setup", Json::object());
      ASSERT_EQ(first.call("backup_confirm_setup", {{"code", code}}), "null");
      file = first.call_ok("backup_run")["made"][0]["path"];
    }
    const fs::path backups = fs::path(file).parent_path();
    const std::set<std::string> spaces_before = entries_of(machine / "data", ".sqlite3");
    const std::size_t backups_before = entries_of(backups).size();

    Child child([&](const Child::Halt& halt) {
      ShellApp app;
      app.start(quitting_machine(machine));
      std::promise<void> reached;
      // On the worker: the job stops here for good.
      auto stuck = [&] {
        reached.set_value();
        halt();
      };
      std::shared_ptr<BackupCoordinator>& service = app.app.state->backup;
      service = std::make_shared<BackupCoordinator>(
          service->paths(), service->app_version(), backup::coordinator::BackupClock{},
          [&](backup::engine::steps::Step step) {
            if (c.job == Job::Backup && step == backup::engine::steps::Step::Encrypting) stuck();
          },
          [&](backup::restore::Step step) {
            if (c.job == Job::Restore && step == backup::restore::Step::Decrypted) stuck();
          });
      const bool dispatched =
          c.job == Job::Backup
              ? app_lib::dispatch::dispatch(app.app, "backup_run", Json::object(), [](auto) {})
              : app_lib::dispatch::dispatch(app.app, "backup_restore", {{"file", file}, {"code", code}}, [](auto) {});
      if (!dispatched) ::_exit(4);
      reached.get_future().wait();
      app_lib::setup::end_run_or_leave(app.app, std::chrono::milliseconds(200), 0, {}, std::cerr);
      ::_exit(3);  // the end of the run came back although the job still runs
    });
    ASSERT_TRUE(child.wait_until_halted());
    const std::optional<int> status = child.exit_status_within(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "quitting did not end the process";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    ShellApp next;
    next.start(quitting_machine(machine));
    const fs::path staging = next.app.state->backup->paths().staging_dir;
    EXPECT_EQ(entries_of(staging), std::set<std::string>{}) << "the start's sweep removed the plaintext";
    EXPECT_EQ(next.call_ok("backup_status")["blocked"], nullptr);
    EXPECT_EQ(entries_of(machine / "data", ".sqlite3"), spaces_before) << "no space was published";
    // What the abandoned batch left in the backup directory goes with the
    // next one, which runs as if nothing had happened.
    EXPECT_EQ(next.call_ok("backup_run")["made"].size(), 1u);
    EXPECT_EQ(entries_of(backups).size(), backups_before + 1);
    EXPECT_EQ(entries_of(backups, ".qvbak"), entries_of(backups));
  }
}

}  // namespace
}  // namespace quorvel::testing
