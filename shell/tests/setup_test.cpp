// The set-up of spaces: paths and the writer lock, which spaces open, which
// are left closed or lose their sync, the first-show decision, sweeps of
// what earlier runs left, and the pending deep link.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "fatal.h"
#include "notes/ideas.h"
#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/test_space.h"
#include "test_mode.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A space database with `items` ideas, created at `path`.
void make_space(const fs::path& path, int items = 0) {
  // With items 0 the loop below is skipped, yet the file exists with what opening it and loading
  // the clock put there. The connection goes out of scope at return, before the caller starts the
  // application.
  db::Connection conn = must(db::open(path.string()));
  clock::Clock clock = must(clock::Clock::load(conn));
  for (int i = 0; i < items; ++i) must(notes::capture(conn, clock, "idea " + std::to_string(i)));
}

// Turns the outcome of a start into text to match on: the message of a Fatal, or a fixed phrase
// when start returns. An exception of another type passes through and fails the test by itself.
std::string fatal_text(ShellApp& app, const app_lib::setup::SetupPaths& paths) {
  try {
    app.start(paths);
  } catch (const app_lib::Fatal& failure) {
    return failure.what();
  }
  return "(no failure)";
}

TEST(Setup, FirstStartInTestModeCreatesTheMainSpaceBesideTheTestDatabase) {
  ShellApp app;
  // start returns true because the new main space holds no item.
  EXPECT_TRUE(app.start(app.test_mode_paths()));
  EXPECT_TRUE(fs::exists(app.dir.file("test.sqlite3")));
  EXPECT_TRUE(fs::exists(app.dir.file("test.sqlite3.writer.lock")));
  EXPECT_TRUE(fs::is_directory(app.dir.file(".boot")));
  Json spaces = app.call_ok("list_spaces");
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0]["id"], "main");
  EXPECT_EQ(spaces[0]["alive"], true);
  // The space's sync runtime writes its first status on its own task: a
  // space without account is then "off".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // On timeout the loop just ends, and the expectation below reports the empty state. A stalled
  // runtime thus fails the test after 10 s instead of hanging it.
  while (spaces[0]["status"]["state"] == "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    spaces = app.call_ok("list_spaces");
  }
  EXPECT_EQ(spaces[0]["status"]["state"], "off");
}

TEST(Setup, TheApplicationsEndLeavesNothingOfItsSyncRuntimesBehind) {
  // Dropping the application closes each runtime's control queue; the run
  // loop then ends, and nothing may still hold what it waited on.
  std::weak_ptr<sync::transport::ShutdownWatch> watch;
  {
    ShellApp app;
    ASSERT_TRUE(app.start(app.test_mode_paths()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the first status makes sure the runtime's own task has run before the
    // application goes. Without it the test could pass on a run loop that had not begun.
    while (app.call_ok("sync_status", {{"spaceId", "main"}})["state"] == "" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The pointer from main_runtime() is a temporary that goes at the end of this statement, and
    // watch is weak, so the test itself keeps nothing alive past the block.
    watch = app.main_runtime()->shutdown;
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Setup, FirstStartInNormalModeCreatesTheDataDirectory) {
  ShellApp app;
  // A config directory an older version made with the umask's bits.
  fs::create_directories(app.dir.file("config"));
  // This is mode 0755. The directory is there before the start, so the check below shows that the
  // start narrows an existing directory too, not just one it creates.
  fs::permissions(app.dir.file("config"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(app.start(app.normal_paths()));
  // perms::all is 0777, so the mask leaves out the set-id and sticky bits and the rest must be
  // exactly 0700.
  EXPECT_EQ(fs::status(app.dir.file("config")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(app.data_dir() / "notebook.sqlite3"));
  EXPECT_TRUE(fs::exists(app.data_dir() / "writer.lock"));
  EXPECT_TRUE(fs::is_directory(app.data_dir() / ".boot"));
  EXPECT_EQ(fs::status(app.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Two applications in one process stand for the two processes. The second is given the first one's
// paths, so both go for the same lock file, and first stays in scope during the attempt to keep
// its hold.
TEST(Setup, SecondProcessOnTheSameDatabaseStopsAtTheWriterLock) {
  ShellApp first;
  first.start(first.test_mode_paths());
  ShellApp second;
  EXPECT_THAT(fatal_text(second, first.test_mode_paths()),
              HasSubstr("另一个青札进程正在使用此数据目录"));
}

TEST(Setup, UnreadableMainDatabaseStopsTheStartNamingTheSpace) {
  ShellApp app;
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the start opens it.
  std::ofstream(app.dir.file("test.sqlite3")) << "this is not a database, only some text to read";
  EXPECT_THAT(fatal_text(app, app.test_mode_paths()), HasSubstr("打开空间 main 库失败:"));
}

TEST(Setup, HardLinkedSpaceIsListedDeadWithItsReason) {
  ShellApp app;
  fs::create_directories(app.data_dir());
  make_space(app.data_dir() / "notebook.sqlite3");
  std::string other = clock::new_ulid();
  // Both names now lead to one file. SQLite names its journal after the path it was given, so
  // connections through the two names would not see each other's journal.
  fs::create_hard_link(app.data_dir() / "notebook.sqlite3", app.data_dir() / (other + ".sqlite3"));
  app.start(app.normal_paths());

  Json spaces = app.call_ok("list_spaces");
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(spaces[0]["id"], "main");
  EXPECT_EQ(spaces[1]["id"], other);
  EXPECT_EQ(spaces[1]["alive"], false);
  EXPECT_EQ(spaces[1]["name"], nullptr);
  EXPECT_THAT(spaces[1]["status"]["error"].get<std::string>(),
              EndsWith(",此空间未装载;请把该文件移出数据目录"));
  // The dead space is listed, but a command that addresses it by id treats it as unknown.
  EXPECT_EQ(app.call("sync_status", {{"spaceId", other}}), "error: 未知空间:" + other);
}

// SQLite would wait for ever on a named pipe's first read: a space's name
// that is no regular file is left closed with its reason, and the start
// goes on; the main space, which the start cannot do without, stops it.
TEST(Setup, ASpaceNameThatIsNoRegularFileIsListedDeadAndTheStartGoesOn) {
  ShellApp app;
  fs::create_directories(app.data_dir());
  make_space(app.data_dir() / "notebook.sqlite3");
  const std::string pipe = clock::new_ulid();
  ASSERT_EQ(::mkfifo((app.data_dir() / (pipe + ".sqlite3")).c_str(), 0600), 0);
  app.start(app.normal_paths());

  // Expecting two entries shows that the pipe is reported rather than passed over in silence,
  // while main stays alive.
  Json spaces = app.call_ok("list_spaces");
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(spaces[0]["id"], "main");
  EXPECT_EQ(spaces[0]["alive"], true);
  EXPECT_EQ(spaces[1]["id"], pipe);
  EXPECT_EQ(spaces[1]["alive"], false);
  EXPECT_EQ(spaces[1]["status"]["error"].get<std::string>(),
            (app.data_dir() / (pipe + ".sqlite3")).string() +
                " 不是普通文件,而是命名管道,没有打开它,此空间未装载;请把该文件移出数据目录");
}

TEST(Setup, AMainDatabaseThatIsNoRegularFileStopsTheStartNamingWhatItIs) {
  ShellApp app;
  ASSERT_EQ(::mkfifo(app.dir.file("test.sqlite3").c_str(), 0600), 0);
  // The reason is the same as for a further space, but it follows the prefix for main and lacks
  // the tail about the space being left out, since here the whole start ends.
  EXPECT_EQ(fatal_text(app, app.test_mode_paths()),
            "打开空间 main 库失败:" + app.dir.file("test.sqlite3").string() + " 不是普通文件,而是命名管道,没有打开它");
}

TEST(Setup, CopiedSpaceWorksLocallyWithItsSyncOff) {
  ShellApp app;
  fs::create_directories(app.data_dir());
  make_space(app.data_dir() / "notebook.sqlite3");
  std::string copy = clock::new_ulid();
  // Unlike a hard link, the copy is a file of its own, so both can be open at once. Its content is
  // the same as main's byte for byte, and for that its sync is turned off with an error naming
  // main.
  fs::copy_file(app.data_dir() / "notebook.sqlite3", app.data_dir() / (copy + ".sqlite3"));
  app.start(app.normal_paths());

  Json main_status = app.call_ok("sync_status", {{"spaceId", "main"}});
  EXPECT_EQ(main_status["error"], nullptr);
  Json copy_status = app.call_ok("sync_status", {{"spaceId", copy}});
  EXPECT_EQ(copy_status["state"], "off");
  EXPECT_THAT(copy_status["error"].get<std::string>(),
              EndsWith(";已停用此空间的同步(本地照常可用)"));
  EXPECT_THAT(copy_status["error"].get<std::string>(), HasSubstr("「main」"));

  // Each activation's status reaches the notebook window, members sorted.
  std::vector<SentEvent> status_events;
  // Polls for at most about 1 s (100 times 10 ms) until both spaces have reported; with fewer
  // events the assertion after the loop stops the test before the list is indexed.
  for (int wait = 0; wait < 100 && status_events.size() < 2; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status_events = app.shell.events_named("sync-status");
  }
  ASSERT_EQ(status_events.size(), 2u);
  for (const SentEvent& event : status_events) EXPECT_EQ(event.target, "notebook");
  // The two events may come in either order, so the one about the copy is picked. If the first is
  // not it, the second is taken, and the next expectation fails should that be the wrong one too.
  Json vetoed = Json::parse(status_events[0].payload).contains("status") &&
                        Json::parse(status_events[0].payload)["space"] == copy
                    ? Json::parse(status_events[0].payload)
                    : Json::parse(status_events[1].payload);
  EXPECT_EQ(vetoed["space"], copy);
  EXPECT_EQ(vetoed["status"]["error"], copy_status["error"]);
  // account_id comes first only through the sorting; in the answer of list_spaces the same status
  // begins with configured.
  EXPECT_EQ(vetoed["status"].begin().key(), "account_id");
}

TEST(Setup, NotebookFirstOnlyWhileNoLiveSpaceHoldsAnItem) {
  struct Case {
    int main_items;
    int other_items;
    bool all_empty;
  };
  // Items in main or in the other space alone are enough to turn the result: 0/0 gives true, 1/0
  // and 0/2 give false. Each round has its own ShellApp and so its own directory.
  for (Case c : {Case{0, 0, true}, Case{1, 0, false}, Case{0, 2, false}}) {
    ShellApp app;
    fs::create_directories(app.data_dir());
    make_space(app.data_dir() / "notebook.sqlite3", c.main_items);
    make_space(app.data_dir() / (clock::new_ulid() + ".sqlite3"), c.other_items);
    EXPECT_EQ(app.start(app.normal_paths()), c.all_empty) << c.main_items << "/" << c.other_items;
  }
}

TEST(Setup, LeftoversOfEarlierRunsAreSwept) {
  ShellApp app;
  fs::create_directories(app.data_dir() / ".boot");
  // Opened up to 0777 on purpose, so that the check for owner-only rights after the start proves
  // that they were narrowed.
  fs::permissions(app.data_dir() / ".boot", fs::perms::all);
  fs::create_directories(app.data_dir() / ".sqlite-tmp");
  // etilqs_ is the prefix SQLite gives its temporary files.
  std::ofstream(app.data_dir() / ".sqlite-tmp" / "etilqs_left") << "plain";
  std::string joining = ".joining-" + clock::new_ulid() + ".sqlite3";
  std::ofstream(app.data_dir() / joining) << "keys";
  std::ofstream(app.data_dir() / ".boot" / "boot-recv-1") << "plain";
  // The counterpart to boot-recv-1: the sweep of .boot goes by name and must leave other files
  // alone, whereas .sqlite-tmp has to end up empty.
  std::ofstream(app.data_dir() / ".boot" / "keep-me") << "other";
  app.start(app.normal_paths());
  EXPECT_FALSE(fs::exists(app.data_dir() / joining));
  EXPECT_FALSE(fs::exists(app.data_dir() / ".boot" / "boot-recv-1"));
  EXPECT_TRUE(fs::exists(app.data_dir() / ".boot" / "keep-me"));
  // Snapshot files and SQLite's temporary files hold whole spaces.
  EXPECT_EQ(fs::status(app.data_dir() / ".boot").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(app.data_dir() / ".sqlite-tmp").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(app.data_dir() / ".sqlite-tmp"));
}

TEST(Setup, PendingDeepLinkIsTheFirstArgumentWithTheExactScheme) {
  using app_lib::setup::first_deep_link;
  // The program name and --x are passed over, and of the two links the earlier one wins.
  EXPECT_EQ(first_deep_link({"quorvel", "--x", "quorvel://open?space=main&item=A",
                             "quorvel://open?space=main&item=B"}),
            "quorvel://open?space=main&item=A");
  // The match is case-sensitive and needs the full "://", so neither the upper-case scheme nor the
  // single slash counts.
  EXPECT_EQ(first_deep_link({"quorvel", "QUORVEL://open?item=A", "quorvel:/open"}), std::nullopt);

  ShellApp app;
  app.start(app.test_mode_paths(), {"quorvel", "quorvel://open?space=main&item=X"});
  // The answer is JSON text, hence the quotes around the link. Taking the link clears it, so the
  // second call gets null.
  EXPECT_EQ(app.call("consume_deep_link"), "\"quorvel://open?space=main&item=X\"");
  EXPECT_EQ(app.call("consume_deep_link"), "null");
}

// Sets (or, for nullopt, unsets) a variable for the test's life and puts
// back what was there.
struct ScopedEnv {
  std::string name;
  // Empty when the variable was not set at all, which differs from being set to an empty string:
  // the destructor then unsets it instead of writing "".
  std::optional<std::string> before;
  ScopedEnv(std::string variable, const std::optional<std::string>& value) : name(std::move(variable)) {
    // Read through name because variable has been moved from. The value is copied at once, since
    // the setenv or unsetenv that follows may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name.c_str())) before = old;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (before) {
      ::setenv(name.c_str(), before->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(Setup, ATestRootIsTakenFromTheEnvironmentInTestModeOnlyAndABadOneStopsTheStart) {
  TempDir dir;
  // cert_pem is used as a file path here: the stream below opens it to get the text that the
  // result is compared with.
  const std::string root = relay::testing::make_test_certificate(dir.path().string()).cert_pem;
  const std::string garbage = dir.file("garbage.pem").string();
  // The markers are right and only the body is unreadable, so this case reaches further than a
  // file with no PEM block would.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const std::string missing = dir.file("missing.pem").string();
  const std::string test_db = dir.file("test.sqlite3").string();
  std::ifstream in(root);
  const std::string root_text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  // An empty variable counts like an unset one. In normal mode the variable has no effect at all:
  // even the missing file, fatal in test mode, causes no failure there.
  const struct {
    const char* name;
    bool test_mode;
    std::optional<std::string> variable;
    bool trusted;       // the file's text is the one root
    std::string fatal;  // else "" for no root and no failure
  } cases[] = {
      {"test mode, the variable unset", true, std::nullopt, false, ""},
      {"test mode, the variable empty", true, "", false, ""},
      {"test mode, a certificate file", true, root, true, ""},
      {"test mode, a missing file", true, missing, false, "测试根证书文件 " + missing + " 无法读取"},
      {"test mode, a file without a certificate", true, garbage, false,
       "测试根证书文件 " + garbage + " 中没有可读的 PEM 证书"},
      {"normal mode, a certificate file", false, root, false, ""},
      {"normal mode, a missing file", false, missing, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the database variable is what selects test mode. Both guards live inside the loop
    // body, so the environment is put back before the next case begins.
    ScopedEnv db(app_lib::TEST_DB_ENV, c.test_mode ? std::optional<std::string>(test_db) : std::nullopt);
    ScopedEnv roots(app_lib::TEST_ROOT_ENV, c.variable);
    try {
      const app_lib::setup::SetupPaths paths = app_lib::setup::paths_from_environment();
      // Reached only when nothing was thrown, so a case that expects a failure fails here. In the
      // catch below, a case that expects none fails against its empty text.
      EXPECT_EQ(c.fatal, "");
      EXPECT_EQ(paths.test_roots_pem, c.trusted ? std::vector<std::string>{root_text} : std::vector<std::string>{});
    } catch (const app_lib::Fatal& failure) {
      EXPECT_EQ(failure.what(), c.fatal);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
