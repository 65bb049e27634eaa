// Processes killed while they make or import a snapshot: a space whose
// import was killed at any step reopens as it was before, or fully
// imported, never in between; a serving process killed while it copies
// leaves a "boot-snapshot-" file that the start-up sweep removes.
//
// Each case forks a child that opens its own connections (none to the same
// files is open in the parent at the fork) and kills itself at the chosen
// step through the tests' step hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bulk_ideas.h"
#include "db/open.h"
#include "sync/boot/boot_test_hooks.h"
#include "sync/boot/import_fixture.h"
#include "sync/boot/import_snapshot.h"
#include "sync/transport/boot/boot_sweep.h"

namespace quorvel::sync::boot {
namespace {

namespace fs = std::filesystem;
using testing::must;

// The step the child dies at; "" lets it finish.
std::string g_kill_step;

int die_now(void*) {
  ::raise(SIGKILL);
  return 0;
}

void kill_at_step(std::string_view step, sqlite3* conn) {
  if (step != g_kill_step) return;
  if (step == "import copying" || step == "snapshot copying") {
    // Some way into the copy statements, not before them.
    sqlite3_progress_handler(conn, 5'000, die_now, nullptr);
    return;
  }
  ::raise(SIGKILL);
}

// Runs `work` in a child process; true when the child was killed, false
// when it ended by itself (its exit code then tells whether `work` held).
template <class Work>
std::pair<bool, int> in_child(const std::string& kill_step, Work&& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    g_kill_step = kill_step;
    set_step_hook_for_tests(kill_at_step);
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(KilledImport, TheSpaceReopensAsBeforeOrFullyImported) {
  Served source;
  bench_support::fill_bulk_ideas(source.space.conn, {.items = 2'000, .ops_per_item = 1, .certify = false});
  const fs::path made = receive_snapshot(source, source.boot);
  source.space.conn = db::Connection();

  for (std::string step : {"import attached", "import copying", "import audited",
                           "import committing", ""}) {
    SCOPED_TRACE(step.empty() ? "not killed" : step);
    Joining joining;
    const testing::Snapshot before = testing::snapshot(joining.space.conn);
    const fs::path file = joining.boot / made.filename();
    fs::copy_file(made, file);
    const std::string path = joining.space.path;
    joining.space.conn = db::Connection();  // no connection to the file across the fork

    auto [killed, code] = in_child(step, [&] {
      db::Connection conn = must(db::open(path));
      clock::Clock clock = must(clock::Clock::load(conn));
      return import_snapshot(conn, clock, file).ok();
    });
    joining.space.conn = must(db::open(path));
    const testing::Snapshot after = testing::snapshot(joining.space.conn);
    if (step.empty()) {
      ASSERT_FALSE(killed);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(after.at("items").size(), 2'000u);
      EXPECT_TRUE(must(transport::meta_get(joining.space.conn, "bootstrapped_at")));
    } else {
      EXPECT_TRUE(killed) << "the child did not reach its step";
      EXPECT_EQ(after, before);
    }
  }
}

TEST(KilledSnapshot, TheLeftFileIsSweptAtTheNextStart) {
  Served source;
  bench_support::fill_bulk_ideas(source.space.conn, {.items = 2'000, .ops_per_item = 1, .certify = false});
  const std::string path = source.space.path;
  source.space.conn = db::Connection();
  auto [killed, code] = in_child("snapshot copying", [&] { return make_snapshot(path, source.boot).ok(); });
  ASSERT_TRUE(killed) << code;
  // The snapshot (and the journal of its copy, when one was open).
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(source.boot)) {
    left += entry.path().filename().string().starts_with("boot-snapshot-") ? 1 : 0;
  }
  EXPECT_GE(left, 1u);
  EXPECT_TRUE(transport::sweep_stale_boot_files(source.boot).is_clean());
  EXPECT_TRUE(fs::is_empty(source.boot));
}

}  // namespace
}  // namespace quorvel::sync::boot
