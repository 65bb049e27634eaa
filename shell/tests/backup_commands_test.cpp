// The backup commands as the settings page calls them: the ceremony, the
// directory, runs, listing, verification, the automatic settings, opening
// the directory, and a restore that brings the new space into the running
// application.
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "spaces/space_registry.h"
#include "sync/transport/common/config.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using app_lib::dispatch::Json;
using backup::coordinator::BackupCoordinator;
using RestoreStep = backup::restore::Step;

// The keys in the order the record lists them. Comparing the result with a vector therefore checks
// the order of members as well as their names, and an added or missing member fails too.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// The code of a fresh ceremony, typed back; the set-up is then done.
std::string set_up(ShellApp& app, const Json& args = Json::object()) {
  const std::string code = app.call_ok("backup_begin_setup", args);
  // A command's answer is compared as text here: "null" is a success without a value, while a
  // refusal begins with "error: ".
  EXPECT_EQ(app.call("backup_confirm_setup", {{"code", code}}), "null");
  return code;
}

// A missing member, null, an empty string and a string of blanks must all lead to the same
// directory. Each case gets a fresh application, since a finished ceremony would otherwise carry
// over to the next.
TEST(BackupCommands, ABlankOrMissingDirectoryMeansTheDefaultOne) {
  const Json cases[] = {Json::object(), Json{{"dir", nullptr}}, Json{{"dir", ""}}, Json{{"dir", " \t "}}};
  for (const Json& args : cases) {
    SCOPED_TRACE(args.dump());
    ShellApp app;
    app.start(app.test_mode_paths());
    // Read before the ceremony, so the expected value does not depend on how the argument was
    // handled.
    const std::string default_dir = app.call_ok("backup_status")["dir"];
    const std::string code = app.call_ok("backup_begin_setup", args);
    EXPECT_EQ(app.call_ok("backup_status")["awaiting_ceremony"], true);
    EXPECT_EQ(app.call("backup_confirm_setup", {{"code", code}}), "null");
    Json status = app.call_ok("backup_status");
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["dir"], default_dir);
    EXPECT_EQ(status["awaiting_ceremony"], false);
  }
  // A directory with blanks around it is the coordinator's to judge, not
  // taken for a blank one.
  ShellApp app;
  app.start(app.test_mode_paths());
  const std::string chosen = app.dir.file("chosen").string();
  const std::string code = app.call_ok("backup_begin_setup", {{"dir", "  " + chosen + " "}});
  EXPECT_EQ(app.call("backup_confirm_setup", {{"code", code}}), "null");
  // The surrounding blanks are gone: two in front and one behind were sent, and the status shows
  // the bare path.
  EXPECT_EQ(app.call_ok("backup_status")["dir"], chosen);
}

TEST(BackupCommands, TheCeremonyRunsListVerifyAndAutomaticSettingsAnswerTheirRecords) {
  ShellApp app;
  app.start(app.test_mode_paths());
  EXPECT_THAT(app.call("backup_run"), ::testing::StartsWith("error: 还没设置备份"));
  app.call_ok("backup_begin_setup", Json::object());
  // Cancelling drops the pending ceremony, so a new one has to be begun, and its code is the one
  // that counts from here on.
  app.call("backup_cancel_setup");
  EXPECT_EQ(app.call_ok("backup_status")["awaiting_ceremony"], false);
  const std::string code = app.call_ok("backup_begin_setup", Json::object());
  // A wrong code does not end the ceremony: the right one is still accepted by the next call,
  // without a new begin.
  EXPECT_EQ(app.call("backup_confirm_setup", {{"code", "0000"}}),
            "error: 和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)");
  EXPECT_EQ(app.call("backup_confirm_setup", {{"code", code}}), "null");

  const fs::path chosen = app.dir.file("elsewhere");
  // Changing the directory answers with the whole status record, already showing the new
  // directory. The run, the listing and the verification below all work in it.
  Json status = app.call_ok("backup_set_dir", {{"dir", chosen.string()}});
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"configured", "dir", "blocked", "busy", "awaiting_ceremony", "problem"}));
  EXPECT_EQ(status["dir"], chosen.string());
  EXPECT_EQ(app.call("backup_set_dir", {{"dir", "relative"}}),
            "error: 备份目录要给完整路径(现在是「relative」)");

  Json report = app.call_ok("backup_run");
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"made", "failed", "skipped", "fatal", "blocked"}));
  // Only the main space exists here, so one run makes exactly one file.
  ASSERT_EQ(report["made"].size(), 1u);
  EXPECT_EQ(keys_of(report["made"][0]), (std::vector<std::string>{"space_id", "path", "bytes"}));
  EXPECT_EQ(report["failed"], Json::array());
  EXPECT_EQ(report["skipped"], 0);
  EXPECT_EQ(report["fatal"], nullptr);
  const std::string file = report["made"][0]["path"];

  Json listed = app.call_ok("backup_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys_of(listed[0]), (std::vector<std::string>{"path", "file_name", "bytes", "modified_ms"}));
  EXPECT_EQ(listed[0]["path"], file);
  // Two sizes are in play. The listing gives the size of the file on disk, while the run's report
  // gives the size of the plain content, which the verification below must return as plain_bytes.
  EXPECT_EQ(listed[0]["bytes"], fs::file_size(file));

  Json verified = app.call_ok("backup_verify", {{"path", file}});
  EXPECT_EQ(keys_of(verified),
            (std::vector<std::string>{"space_id", "space_name", "created_at", "app_version", "plain_bytes"}));
  EXPECT_EQ(verified["plain_bytes"], report["made"][0]["bytes"]);
  // This file was never created. The answer speaks of its location, so a path outside the backup
  // directory is refused for that reason and not as a missing file.
  EXPECT_EQ(app.call("backup_verify", {{"path", app.dir.file("x.qvbak").string()}}),
            "error: 只能验备份目录(" + chosen.string() + ")里的文件");

  EXPECT_EQ(app.call_ok("backup_set_auto", {{"enabled", true}})["enabled"], true);
  EXPECT_EQ(app.call_ok("backup_auto_status")["enabled"], true);
  // The settings were switched on just above, so the false below shows that the reset took effect.
  // The defaults are one backup every 1440 minutes, which is one day, with three kept.
  Json reset = app.call_ok("backup_reset_auto");
  EXPECT_EQ(reset["enabled"], false);
  EXPECT_EQ(reset["every_minutes"], 1440);
  EXPECT_EQ(reset["keep"], 3);

  EXPECT_EQ(keys_of(app.call_ok("backup_retry_cleanup")),
            (std::vector<std::string>{"configured", "dir", "blocked", "busy", "awaiting_ceremony", "problem"}));
}

TEST(BackupCommands, ARestoreInTestModeIsRefusedAndFreesTheLockAndTheMark) {
  ShellApp app;
  app.start(app.test_mode_paths());
  // The second round shows that the first let go: it must get the same refusal, where a lifecycle
  // lock still held would keep it waiting.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(app.call("backup_restore", {{"file", "/x.qvbak"}, {"code", "x"}}),
              "error: 测试模式(VD_DB_PATH)不恢复空间");
    EXPECT_FALSE(app.app.state->spaces->supervisor->config_transition().is_set());
  }
}

TEST(BackupCommands, OpeningTheDirectoryCreatesItFirst) {
  ShellApp app;
  app.start(app.test_mode_paths());
  const fs::path dir = app.dir.file("a") / "b" / "backups";
  set_up(app, {{"dir", dir.string()}});
  // Setting the directory made it; a later change on disk is what opening
  // meets.
  fs::remove_all(app.dir.file("a"));
  EXPECT_EQ(app.call("backup_open_dir"), "null");
  EXPECT_TRUE(fs::is_directory(dir));
  // The directory is handed to the system once, by the same path that was set up.
  EXPECT_EQ(app.shell.opened_dirs(), std::vector<std::string>{dir.string()});

  fs::remove_all(app.dir.file("a"));
  // A plain file now stands where the parent directory was, so the directories below it cannot be
  // created and the command must fail before it opens anything.
  std::ofstream(app.dir.file("a")) << "now a file";
  EXPECT_THAT(app.call("backup_open_dir"), ::testing::StartsWith("error: 打不开 " + dir.string() + ":"));
  EXPECT_EQ(app.shell.opened_dirs().size(), 1u) << "nothing is opened after a failure";
}

// A second computer: its own data and config directories, no backup
// settings, only the file and the code.
app_lib::setup::SetupPaths computer(const fs::path& root) {
  // Without a test database the application runs in normal mode, where a restore is allowed. Both
  // directories lie under the given root, so two roots share no data or settings.
  return app_lib::setup::SetupPaths{
      .test_db = std::nullopt,
      .data_dir = [root]() -> Result<fs::path> { return root / "data"; },
      .config_dir = [root]() -> Result<fs::path> { return root / "config"; },
  };
}

TEST(BackupCommands, ARestoreOnANewComputerBringsInANewSpaceEachTime) {
  TempDir root;
  std::string file, code;
  {
    // The inner block shuts the first application down before the second starts. Only the file's
    // path and the code leave it, and the file itself stays on disk.
    ShellApp old_computer;
    old_computer.start(computer(root.path() / "old"));
    old_computer.call_ok("create_task", {{"spaceId", "main"}, {"title", "带过去"}});
    code = set_up(old_computer);
    file = old_computer.call_ok("backup_run")["made"][0]["path"];
  }
  ShellApp app;
  app.start(computer(root.path() / "new"));
  std::vector<std::string> restored_ids;
  for (int round = 0; round < 2; ++round) {
    // The blanks around the path must be ignored. Both rounds use the same file and code, and the
    // second must not touch what the first restored.
    Json restored = app.call_ok("backup_restore", {{"file", " " + file + " "}, {"code", code}});
    EXPECT_EQ(keys_of(restored), (std::vector<std::string>{"space_id", "path", "source_space_name", "created_at",
                                                           "integrated", "warnings"}));
    EXPECT_EQ(restored["integrated"], true);
    EXPECT_EQ(restored["warnings"], Json::array());
    restored_ids.push_back(restored["space_id"]);
    const std::string payload = Json{{"space", restored["space_id"]}}.dump();
    const auto events = app.shell.events_named("space-name-changed");
    // Guards the step back by two from the end below. Events of the earlier round are still in the
    // list, so only the last two belong to this restore.
    ASSERT_GE(events.size(), 2u);
    // The order is the notebook, then the capture window, the reverse of what forward_sync_event
    // does for a name change reported by sync.
    EXPECT_EQ(std::vector<SentEvent>(events.end() - 2, events.end()),
              (std::vector<SentEvent>{{"notebook", "space-name-changed", payload},
                                      {"capture", "space-name-changed", payload}}));
    // The restored space answers at once, without a restart, and holds the task made on the other
    // computer.
    Json tasks = app.call_ok("list_tasks", {{"spaceId", restored["space_id"]}});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["title"], "带过去");
  }
  EXPECT_NE(restored_ids[0], restored_ids[1]);
  std::set<std::string> listed;
  for (const Json& space : app.call_ok("list_spaces")) listed.insert(space["id"]);
  for (const std::string& id : restored_ids) EXPECT_TRUE(listed.count(id)) << id;
  EXPECT_FALSE(app.app.state->spaces->supervisor->config_transition().is_set());

  std::string wrong = code;
  // Changes one character and is sure to differ: an 'A' becomes 'B', and anything else becomes
  // 'A'.
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(app.call("backup_restore", {{"file", file}, {"code", wrong}}),
            "error: 这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件");
}

// The names directly inside a directory, without descending. It throws if the directory does not
// exist, so callers check first where that can happen. The result is a copy, so entries may be
// added while a caller walks through it.
std::set<std::string> names_under(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A space backed up in a normal-mode application, which the test then
// restores into that same application; `observed` puts a coordinator in
// place whose engine and restore stages the test watches.
struct BackedUp {
  ShellApp app;
  std::string code;
  std::string file;
  // Runs the ceremony and one backup up front, so a test starts with a valid file and its code.
  // The application is in normal mode because test mode refuses restores.
  BackedUp() {
    app.start(app.normal_paths());
    code = set_up(app);
    file = app.call_ok("backup_run")["made"][0]["path"];
  }
  // Replaces the application's coordinator with one on the same paths and version. The finished
  // set-up is found again from there, so no new ceremony is needed. Call it while no backup
  // command is running, since the old coordinator is dropped from the application's state.
  void observed(backup::engine::steps::Observer engine, backup::restore::Observer restore) {
    std::shared_ptr<BackupCoordinator>& backup = app.app.state->backup;
    backup = std::make_shared<BackupCoordinator>(backup->paths(), backup->app_version(), backup::coordinator::BackupClock{},
                                                 std::move(engine), std::move(restore));
  }
  Json restore() { return app.call_ok("backup_restore", {{"file", file}, {"code", code}}); }
  // The transition mark is clear and the lifecycle lock can be taken
  // (within 5 s).
  bool lock_and_mark_free() {
    auto& spaces = *app.app.state->spaces;
    if (spaces.supervisor->config_transition().is_set()) return false;
    // The guard dies with the coroutine, so the probe gives the lock back as soon as it has it.
    // Running it on the asynchronous run time lets this thread give up after the time limit
    // instead of hanging the test.
    auto taken = boost::asio::co_spawn(
        app.runtime.async, [&spaces]() -> boost::asio::awaitable<void> { auto guard = co_await spaces.lock_lifecycle(); },
        boost::asio::use_future);
    return taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  // The spaces the application lists as its own; a restored file that was not brought in does not
  // appear here.
  std::set<std::string> space_ids() {
    std::set<std::string> ids;
    for (const Json& space : app.call_ok("list_spaces")) ids.insert(space["id"]);
    return ids;
  }
};

TEST(BackupCommands, ARestoredSpaceWhoseIdentityCollidesStaysOnDiskWithExactlyTheWarning) {
  BackedUp backed;
  std::string main_device;
  {
    auto runtime = backed.app.main_runtime();
    // Released at the end of this block. The restore later reads the identity of the running space
    // from the same database, so holding the lock across it could block the test.
    std::lock_guard lock(runtime->db->mutex);
    main_device = must(sync::transport::meta_all(runtime->db->value)).at("device_id");
  }
  // The names before the restore; whatever is new in the directory afterwards came from it.
  const std::set<std::string> before = names_under(backed.app.data_dir());
  // The published copy is given the running space's device id, as a copy
  // of the whole database file would carry it.
  backed.observed({}, [&](RestoreStep step) {
    // At this step the restored file already has its final name in the data directory, but its
    // identity has not yet been compared with the running spaces. Changing it here is what
    // provokes the collision.
    if (step != RestoreStep::Linked) return;
    for (const std::string& name : names_under(backed.app.data_dir())) {
      // Skips what was there before, so the main database is not altered, and skips files that are
      // not databases.
      if (before.count(name) || !name.ends_with(".sqlite3")) continue;
      db::Connection conn = must(db::Connection::open((backed.app.data_dir() / name).string()));
      // The device id is frozen by a trigger; a copy of the file needs none.
      must_ok(conn.exec("DROP TRIGGER trg_sync_meta_device_id_frozen"));
      // One changed row shows that the device id was present and replaced; with no row hit, the
      // collision would not happen and the test would prove nothing.
      EXPECT_EQ(must(conn.execute("UPDATE sync_meta SET value = ?1 WHERE key = 'device_id'", main_device)), 1);
      // Closed explicitly and checked, so that the edit is finished before the restore goes on
      // with the file.
      must_ok(conn.close());
    }
  });
  const std::size_t events_before = backed.app.shell.events().size();

  Json restored = backed.restore();
  EXPECT_EQ(restored["integrated"], false);
  const std::string path = restored["path"];
  // The restored space was not brought in, so the main space is the only one listed and the first
  // entry is its id.
  const std::string main_id = *backed.space_ids().begin();
  EXPECT_EQ(restored["warnings"],
            Json::array({fmt::format(
                "⚠ 恢复出来的库已经落在盘上({}),⛔ 没有覆盖任何东西 —— 但它的身份与已有空间撞上了,这一趟没装配进来:"
                "此空间与「{}」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉。"
                "出路:先删掉那个文件,再恢复一次(每一趟恢复都会重新生成一枚设备身份)",
                path, main_id)}));
  // The file is kept although the space is not running: the warning names this path and tells the
  // user to delete it before restoring again.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(backed.app.shell.events().size(), events_before) << "the windows are told nothing";
  EXPECT_EQ(backed.space_ids().count(restored["space_id"]), 0u);
  EXPECT_TRUE(backed.lock_and_mark_free());
}

TEST(BackupCommands, WhileARestoreRunsTheStatusShowsItAndABackupRunIsRefused) {
  BackedUp backed;
  // One promise tells the test that the restore has reached the middle of its work, the other
  // holds it there until the test has looked.
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  backed.observed({}, [&](RestoreStep step) {
    if (step != RestoreStep::Migrated) return;
    reached.set_value();
    // Blocks the thread that does the restore, which keeps the coordinator busy for as long as the
    // checks below take.
    released.wait();
  });
  // The call waits for the whole restore, so it needs a thread of its own. The checks up to the
  // release are EXPECTs: leaving the test early would destroy this future, which waits for a
  // restore that nobody would let go.
  auto restoring = std::async(std::launch::async, [&] { return backed.restore(); });
  reached.get_future().wait();
  EXPECT_EQ(backed.app.call_ok("backup_status")["busy"], "restore");
  EXPECT_EQ(backed.app.call("backup_run"), "error: 现在有一趟恢复在跑,等它结束再备份");
  release.set_value();
  EXPECT_EQ(restoring.get()["integrated"], true);
  EXPECT_EQ(backed.app.call_ok("backup_status")["busy"], nullptr);
  // The new space takes part in the next run without further set-up, so the count rises from one
  // to two.
  EXPECT_EQ(backed.app.call_ok("backup_run")["made"].size(), 2u) << "the main space and the restored one";
}

// Both cases stop the run at its first space. With two spaces present that leaves none made, one
// failed and one skipped, and only the second case must also block later backups.
TEST(BackupCommands, ARunThatStopsTheBatchSaysWhyAndWhatItDidNotTry) {
  struct Case {
    const char* what;
    std::function<void(BackedUp&)> prepare;
    bool blocks;  // the stop is an undeletable plaintext snapshot
  };
  const Case cases[] = {
      {"the staging area cannot be prepared",
       [](BackedUp& b) {
         // A plain file takes the place of the staging directory, so the directory can be neither
         // used nor created.
         const fs::path staging = b.app.app.state->backup->paths().staging_dir;
         fs::remove_all(staging);
         std::ofstream(staging) << "not a directory";
       },
       false},
      {"the plaintext snapshot cannot be deleted",
       [](BackedUp& b) {
         const fs::path staging = b.app.app.state->backup->paths().staging_dir;
         // The path is captured by value because the observer is called long after this
         // preparation has returned.
         b.observed(
             [staging](backup::engine::steps::Step step) {
               // Right after the snapshot is written, a directory with a file inside is put beside
               // it under the name of its "-wal" companion. A plain remove fails on a directory
               // that is not empty, so clearing the snapshot away cannot succeed.
               if (step != backup::engine::steps::Step::SnapshotTaken) return;
               for (const std::string& name : names_under(staging)) {
                 fs::create_directory(staging / (name + "-wal"));
                 std::ofstream(staging / (name + "-wal") / "inside") << "x";
               }
             },
             {});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackedUp backed;
    // A second space is needed, or there would be nothing left for the stopped run to skip.
    backed.app.call_ok("create_space", {{"name", "家庭"}});
    c.prepare(backed);
    Json report = backed.app.call_ok("backup_run");
    EXPECT_EQ(report["made"], Json::array());
    ASSERT_EQ(report["failed"].size(), 1u) << report.dump();
    EXPECT_EQ(report["skipped"], 1) << "the second space was not tried";
    ASSERT_TRUE(report["fatal"].is_string());
    // The failed entry names no leftover in either case, even where the snapshot stays behind;
    // that is told through the blocked text instead.
    EXPECT_EQ(report["failed"][0]["leftover_kind"], nullptr);
    EXPECT_EQ(report["failed"][0]["leftover_path"], nullptr);
    if (c.blocks) {
      EXPECT_EQ(report["blocked"], report["fatal"]);
      // The block outlives the run: a later status call still reports it, with the same sentence.
      EXPECT_EQ(backed.app.call_ok("backup_status")["blocked"], report["fatal"]);
    } else {
      EXPECT_EQ(report["blocked"], nullptr);
    }
  }
}

TEST(BackupCommands, AnUnreadableAutomaticStateReadsAsItsDefaultsWithTheProblem) {
  BackedUp backed;
  // Switched on first, so that false below can only come from the defaults and not from the state
  // saved before.
  EXPECT_EQ(backed.app.call_ok("backup_set_auto", {{"enabled", true}})["enabled"], true);
  std::ofstream(backed.app.app.state->backup->paths().auto_file, std::ios::trunc) << "{ not json";
  // The command still succeeds. The damage is told in the record's own problem member, beside
  // values the page can show.
  Json status = backed.app.call_ok("backup_auto_status");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["every_minutes"], 1440);
  EXPECT_EQ(status["keep"], 3);
  EXPECT_EQ(status["last_success_at"], nullptr);
  EXPECT_EQ(status["last_result"], nullptr);
  EXPECT_TRUE(status["problem"].is_string());
  EXPECT_EQ(status["released"], Json::array());
  EXPECT_EQ(status["retry"], Json::array());
}

// An exception inside the work must come back as the command's own error sentence and must leave
// no busy mark, lock or file behind.
TEST(BackupCommands, AWorkerThatThrowsAnswersItsCommandsSentenceAndFreesWhatItHeld) {
  struct Case {
    const char* command;
    std::string failure;
  };
  const Case cases[] = {
      {"backup_run", "error: 备份任务没跑起来:试验里的故障"},
      {"backup_restore", "error: 恢复任务没跑起来:试验里的故障"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    BackedUp backed;
    bool thrown = false;
    auto throw_once = [&thrown] {
      // Throws at the first call and does nothing after that, so the command can be repeated at
      // the end of the case with the same observers in place.
      if (!std::exchange(thrown, true)) throw std::runtime_error("试验里的故障");
    };
    // Both stages are late enough for there to be something to clean up: a run has its snapshot
    // written, and a restore has its file decrypted.
    backed.observed(
        [&](backup::engine::steps::Step step) {
          if (step == backup::engine::steps::Step::SnapshotTaken) throw_once();
        },
        [&](RestoreStep step) {
          if (step == RestoreStep::Decrypted) throw_once();
        });
    const Json args = std::string_view(c.command) == "backup_restore" ? Json{{"file", backed.file}, {"code", backed.code}}
                                                                       : Json::object();
    // Taken just before the failing call, so that a database published in spite of the failure
    // shows as an extra name.
    const std::set<std::string> before = names_under(backed.app.data_dir());
    EXPECT_EQ(backed.app.call(c.command, args), c.failure);
    EXPECT_EQ(backed.app.call_ok("backup_status")["busy"], nullptr);
    EXPECT_TRUE(backed.lock_and_mark_free());
    EXPECT_EQ(names_under(backed.app.data_dir()), before) << "nothing published";
    const fs::path staging = backed.app.app.state->backup->paths().staging_dir;
    // The staging directory may be gone or merely empty. Its existence is asked first because
    // listing a missing directory throws.
    EXPECT_TRUE(!fs::exists(staging) || names_under(staging).empty()) << "no plaintext left behind";
    // Nothing stays busy or blocked: the same command runs now.
    EXPECT_NE(backed.app.call(c.command, args).rfind("error: ", 0), 0u);
  }
}

}  // namespace
}  // namespace quorvel::testing
