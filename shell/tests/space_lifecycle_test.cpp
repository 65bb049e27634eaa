// The commands that change which spaces exist or move data between them:
// creating (and integrating) a space, resetting one, moving an item, each
// under the lifecycle lock, in normal mode on a data directory of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "commands/base64.h"
#include "clock/clock.h"
#include "clock/hlc.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "oplog/append.h"
#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "spaces/create.h"
#include "spaces/integrate.h"
#include "spaces/move_between.h"
#include "spaces/reset_space.h"
#include "support/child_process.h"
#include "support/test_space.h"
#include "sync/boot/battery.h"
#include "sync/transport/common/config.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;
namespace fs = std::filesystem;

// Stands in the clock value of the hand-made image operation below as the device that wrote it, so
// that the row looks like one from another machine.
const std::string kPeer = "01HZZZZZZZZZZZZZZZZZZZZZZA";
// The length 8 is passed so that exactly the PNG signature bytes are taken; plain text follows
// them, so the image commands under test have to accept data that carries the signature but is no
// complete picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

// A command sent now and answered later.
struct Pending {
  // Shared, because the dispatch callback keeps its own reference: the answer can still be set if
  // this Pending has gone by then. It must stay declared before the future, which is initialised
  // from it.
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  // A wait of zero seconds only polls. It may be asked only before answer.get(), because get()
  // leaves the future without a state to wait on.
  bool answered() { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Returns without waiting, unlike app.call, so a test can send a command while it holds locks that
// the command needs. Failures arrive as text with the prefix "error: ", which keeps one string
// type for both results.
Pending send(ShellApp& app, std::string_view name, const Json& args) {
  Pending pending;
  app_lib::dispatch::dispatch(app.app, name, args, [promise = pending.promise](app_lib::dispatch::CommandResult r) {
    promise->set_value(r.ok() ? r->dump() : "error: " + r.error().message);
  });
  return pending;
}

// What the windows were sent, apart from the runtimes' own status reports.
std::vector<SentEvent> command_events(const ShellApp& app) {
  std::vector<SentEvent> sent = app.shell.events();
  // Runtimes report their status at moments of their own, so leaving these events in would make a
  // before-and-after comparison depend on timing.
  std::erase_if(sent, [](const SentEvent& e) { return e.name == "sync-status"; });
  return sent;
}

// The names of the files in the data directory, sorted.
std::vector<std::string> files_in(const fs::path& dir) {
  // The order of a directory iteration is unspecified; without the sort, two lists of the same
  // files could compare as different.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh application, already started. Tests that need test mode, files in place
// before the start, or several starts on one directory build their own ShellApp instead.
class SpaceLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { app.start(app.normal_paths()); }

  app_lib::spaces::Spaces& registry() { return *app.app.state->spaces; }
  // The returned pointer counts as a use of the runtime. A reset of that space waits for such uses
  // to end, so a test must drop it before resetting, unless that wait is what it tests.
  std::shared_ptr<sync::supervisor::ActiveRuntime> runtime(const std::string& id) {
    return must(registry().supervisor->get(id));
  }
  Snapshot space_snapshot(const std::string& id) {
    auto lock = runtime(id)->read_lock();
    return snapshot(lock.conn);
  }
  std::string create(const std::string& name) { return app.call_ok("create_space", {{"name", name}})["id"]; }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const Json& space : app.call_ok("list_spaces")) ids.push_back(space["id"]);
    return ids;
  }
  std::vector<std::string> task_titles(const std::string& space) {
    std::vector<std::string> titles;
    for (const Json& task : app.call_ok("list_tasks", {{"spaceId", space}})) titles.push_back(task["title"]);
    return titles;
  }
  // Writes go to the foreground space only.
  std::string make_task(const std::string& space, const std::string& title) {
    // The foreground space stays switched afterwards. Later writes in a test therefore go to this
    // space until another call of make_task or set_foreground_space moves it.
    app.call_ok("set_foreground_space", {{"spaceId", space}});
    return app.call_ok("create_task", {{"spaceId", space}, {"title", title}});
  }
  // A task with a topic, a comment and an image in the space.
  std::string rich_task(const std::string& space, const std::string& title) {
    // Comes first because it also brings the space to the foreground, which the three writes after
    // it rely on.
    std::string id = make_task(space, title);
    app.call_ok("add_task_topic_by_title", {{"spaceId", space}, {"id", id}, {"title", "家务"}});
    app.call_ok("add_item_comment", {{"spaceId", space}, {"itemId", id}, {"content", "记得买灯泡"}});
    app.call_ok("add_item_image",
                {{"spaceId", space},
                 {"itemId", id},
                 {"mime", "image/png"},
                 {"dataB64", app_lib::base64::encode(std::vector<unsigned char>(kPng.begin(), kPng.end()))}});
    return id;
  }
  void expect_battery_passes(const std::string& id) {
    // Held through the whole battery, so that no other writer changes the database between its
    // checks.
    auto locks = runtime(id)->write_locks();
    Status passed = sync::boot::strict_battery(locks.conn);
    EXPECT_TRUE(passed.ok()) << id << ": " << (passed.ok() ? "" : passed.error().message);
  }
  // Whether the space's runtime reports its first status to the notebook.
  bool status_event_arrives(const std::string& id) {
    // The quotes around the id are part of the search text, so only a payload with exactly this
    // space id matches.
    const std::string wanted = "\"space\":\"" + id + "\"";
    // A generous limit for slow machines; a passing test returns at the first match. Events sent
    // before the call count too, because the whole list is searched on each turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const SentEvent& event : app.shell.events_named("sync-status")) {
        if (event.payload.find(wanted) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::string device_id(const std::string& space) {
    return app.call_ok("device_identity", {{"spaceId", space}})["this_device"];
  }

  ShellApp app;
};

// --- Creating and integrating ---

TEST_F(SpaceLifecycle, CreatedSpacesRunAfterMainInIdOrderUnderTheirTrimmedNames) {
  // Spaces on both sides of the name show the trimming: "  家庭 " has to come back as "家庭".
  Json first = app.call_ok("create_space", {{"name", "  家庭 "}});
  EXPECT_TRUE(clock::is_canonical_ulid(first["id"].get<std::string>()));
  EXPECT_EQ(first["name"], "家庭");
  EXPECT_EQ(first["alive"], true);
  EXPECT_TRUE(first["status"].is_object());
  std::string second = create("工作");

  // Ids made within the same millisecond need not sort in the order of creation, so the test works
  // out which of the two is lower instead of assuming it is the first.
  std::vector<std::string> expected{"main", std::min(first["id"].get<std::string>(), second),
                                    std::max(first["id"].get<std::string>(), second)};
  EXPECT_EQ(listed_ids(), expected);
  Json listed = app.call_ok("list_spaces");
  // Entry 0 is main, so entry 1 is the space with the lower id: if the first id is the lower one,
  // its name "家庭" is expected here, otherwise "工作".
  EXPECT_EQ(listed[1]["name"], first["id"] < second ? "家庭" : "工作");
  // Each runs its own runtime and takes writes.
  for (const std::string& id : {first["id"].get<std::string>(), second}) {
    EXPECT_TRUE(status_event_arrives(id)) << id;
    EXPECT_NO_THROW(make_task(id, "任务"));
    // The file is named after the id and not after the space's name, so two spaces may share a
    // name without sharing a file.
    EXPECT_TRUE(fs::exists(app.data_dir() / (id + ".sqlite3")));
  }
}

TEST_F(SpaceLifecycle, RefusedCreationsChangeNothingAndEmitNothing) {
  // Taken before the refused calls, because a creation that made its file first and checked the
  // name later would leave a trace here.
  const auto files_before = files_in(app.data_dir());
  const auto events_before = command_events(app);
  // The last name mixes a tab, an ideographic space (U+3000) and a plain space: trimming must know
  // more than ASCII blanks, or this name would pass as non-empty.
  for (const char* blank : {"", "   ", "\t\u3000 "}) {
    EXPECT_EQ(app.call("create_space", {{"name", blank}}), "error: 给空间起个名字(比如「家庭」)") << blank;
  }
  EXPECT_EQ(files_in(app.data_dir()), files_before);
  EXPECT_EQ(command_events(app), events_before);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"main"});
}

TEST(SpaceLifecycleTestMode, CreateAndResetAreRefusedBeforeTheirArgumentsAreLookedAt) {
  ShellApp app;
  app.start(app.test_mode_paths());
  const Snapshot before = app.main_snapshot();
  // A blank name has a refusal of its own in normal mode. Getting the text about test mode instead
  // proves that the mode is checked before the name.
  EXPECT_EQ(app.call("create_space", {{"name", "  "}}), "error: 测试模式(VD_DB_PATH)不建空间");
  EXPECT_EQ(app.call("reset_space", {{"spaceId", "main"}}), "error: 测试模式(VD_DB_PATH)不重置空间");
  EXPECT_EQ(app.main_snapshot(), before);
}

// A copy of the main file is a space with main's device id: the integration
// is vetoed, the live main space runs on, and the file stays for the next
// start; a created space that fails the same way is removed with the files
// that opening it made.
TEST_F(SpaceLifecycle, ACopyOfALiveSpaceIsVetoedAndTheLiveSpaceKeepsRunning) {
  app.call_ok("capture_note", {{"spaceId", "main"}, {"content", "原件"}});
  {
    // VACUUM INTO writes a complete single-file copy from the live connection, including the
    // stored device id. The block ends before the next command so that main's locks are free
    // again.
    auto locks = app.main_runtime()->write_locks();
    must_exec(locks.conn, "VACUUM INTO '" + (app.data_dir() / "copy.sqlite3").string() + "'");
  }
  const std::string veto = "此空间与「main」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉";
  struct Case {
    std::string name;
    bool created;  // as a new space of "create_space", else a joined or restored one
  };
  for (const Case& c : {Case{"joined", false}, Case{"created", true}}) {
    SCOPED_TRACE(c.name);
    // The file name is a fresh, valid id in each round, so the device id inside the file is the
    // only thing that collides with main.
    const std::string id = clock::new_ulid();
    const fs::path path = app.data_dir() / (id + ".sqlite3");
    // Copied, not moved, because the second round needs the same source file again.
    fs::copy_file(app.data_dir() / "copy.sqlite3", path);
    if (c.created) {
      // A second holder of the file (a backup reading it, say) keeps the
      // "-wal" and "-shm" files past the failed integration's close.
      db::Connection reader = must(db::open(path.string()));
      auto created = app_lib::spaces::integrate_created(app.app, registry(), {id, path});
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().message, veto);
      // All four names are checked while the reader above is still open, so the removal may not
      // depend on SQLite deleting its side files at the last close.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(path.string() + suffix)) << suffix;
      }
    } else {
      // The result is a variant that holds either the integrated space or an error with its kind.
      // The kind lets a caller tell a veto from a file that could not be opened, as the next test
      // shows.
      auto integrated = app_lib::spaces::integrate_space(app.app, registry(), id, path);
      auto* error = std::get_if<app_lib::spaces::IntegrateError>(&integrated);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, app_lib::spaces::IntegrateError::Vetoed);
      EXPECT_EQ(error->text, veto);
      EXPECT_TRUE(fs::exists(path));
    }
    // Neither path may leave the vetoed id in the registry, whether or not its file stays on disk.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"main"});
    EXPECT_NO_THROW(app.call_ok("capture_note", {{"spaceId", "main"}, {"content", "照常"}}));
  }
}

// A joined or restored file stays for the next start; a created one goes.
TEST_F(SpaceLifecycle, AFileThatIsNoDatabaseFailsItsIntegration) {
  // Both ways of integrating get the same unreadable file; they differ in what becomes of the file
  // and in how the error is returned.
  for (bool created : {false, true}) {
    SCOPED_TRACE(created ? "created" : "joined");
    const std::string id = clock::new_ulid();
    const fs::path path = app.data_dir() / (id + ".sqlite3");
    { std::ofstream(path) << "not a database, just text that is long enough to be read as a header"; }
    std::string text;
    if (created) {
      auto runtime = app_lib::spaces::integrate_created(app.app, registry(), {id, path});
      ASSERT_FALSE(runtime.ok());
      text = runtime.error().message;
    } else {
      auto integrated = app_lib::spaces::integrate_space(app.app, registry(), id, path);
      auto* error = std::get_if<app_lib::spaces::IntegrateError>(&integrated);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, app_lib::spaces::IntegrateError::Failed);
      text = error->text;
    }
    // Only the start of the text is fixed here; what follows it describes the failure in detail
    // and is left open.
    EXPECT_THAT(text, ::testing::StartsWith("打开新空间库失败:"));
    // With created false the file must exist, with created true it must not; the negation covers
    // both rounds in one line.
    EXPECT_EQ(fs::exists(path), !created);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"main"});
  }
}

// --- Resetting ---

TEST_F(SpaceLifecycle, ResetOfASpaceRemovesItAndItsFilesAndASecondFindsNothingToDo) {
  const std::string id = create("旅行");
  // Also makes this space the foreground one, so the reset has to cope with removing the space
  // that is in front.
  make_task(id, "订票");
  EXPECT_EQ(app.call("reset_space", {{"spaceId", id}}), "null");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"main"});
  // After a completed reset the id is unknown, not blocked. A reset that fails leaves the id
  // blocked instead, with a different message.
  EXPECT_EQ(app.call("set_foreground_space", {{"spaceId", id}}), "error: 未知空间:" + id);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(app.data_dir() / (id + ".sqlite3" + std::string(suffix)))) << suffix;
  }
  // Repeating a finished reset succeeds, so a caller that missed the first answer can send it
  // again. The id is still well-formed; a malformed one fails at the file step.
  EXPECT_EQ(app.call("reset_space", {{"spaceId", id}}), "null");
}

TEST_F(SpaceLifecycle, ResetOfMainGivesAnEmptyRunningMainWithAFreshDeviceAndNoAccount) {
  app.call_ok("capture_note", {{"spaceId", "main"}, {"content", "旧想法"}});
  {
    // The account id is written straight into the database, without a relay, to have a value that
    // the reset must remove. The locks end with the block, since the calls after it need main.
    auto locks = app.main_runtime()->write_locks();
    must_ok(sync::transport::meta_put(locks.conn, "account_id", "acct-1"));
  }
  const std::string old_device = device_id("main");
  // A weak pointer watches the old runtime without keeping it alive. A shared one would count as a
  // use and make the reset below give up.
  const std::weak_ptr<sync::supervisor::ActiveRuntime> old_runtime = app.main_runtime();

  EXPECT_EQ(app.call("reset_space", {{"spaceId", "main"}}), "null");
  // The old runtime was let go of before the files were replaced.
  EXPECT_TRUE(old_runtime.expired());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"main"});
  EXPECT_TRUE(app.call_ok("list_inbox", {{"spaceId", "main"}}).empty());
  // A new device id matters because the emptied space must not go online under the identity that
  // wrote the old history.
  EXPECT_NE(device_id("main"), old_device);
  {
    // Looks the runtime up again: the reset started a new one, and the old one has gone.
    auto lock = app.main_runtime()->read_lock();
    EXPECT_EQ(must(sync::transport::meta_get(lock.conn, "account_id")), std::nullopt);
  }
  // The journal exists only while a reset is under way. Left behind, it would make the next start
  // finish a reset that is already done.
  EXPECT_FALSE(fs::exists(app.data_dir() / ".reset-main.journal"));
  EXPECT_NO_THROW(app.call_ok("capture_note", {{"spaceId", "main"}, {"content", "新想法"}}));
}

TEST_F(SpaceLifecycle, AResetThatIsNotLetGoOfBlocksTheSpaceUntilRestart) {
  const std::string id = create("被占用");
  // Set before the call to keep the test short. The outcome does not depend on the exact values,
  // because the handle below is released only after the reset has answered.
  registry().reset_timing = {std::chrono::milliseconds(200), std::chrono::milliseconds(5)};
  {
    // A command that keeps the running space's handle past the deadline.
    auto held = runtime(id);
    EXPECT_EQ(app.call("reset_space", {{"spaceId", id}}),
              "error: 空间 " + id + " 的运行时仍被引用(有命令未放手)——空间保持封锁,重启应用后重试");
  }
  // The handle is gone by now, yet the space stays blocked: giving up is final until the next
  // start, and a second reset does not try again.
  EXPECT_EQ(app.call("reset_space", {{"spaceId", id}}), "error: 空间 " + id + " 已在重置中");
  EXPECT_EQ(app.call("set_foreground_space", {{"spaceId", id}}),
            "error: 空间 " + id + " 正在重置(本机副本清除中)");
  // The reset gave up before its file step, so the data on disk is still whole.
  EXPECT_TRUE(fs::exists(app.data_dir() / (id + ".sqlite3")));
  // The lifecycle lock was let go of: other spaces still change.
  EXPECT_NO_THROW(create("另一个"));
}

TEST_F(SpaceLifecycle, AResetOfAnIdThatIsNoSpaceFailsAtItsFileStepAndStaysBlocked) {
  // The id is not checked up front. It is blocked first and only then refused by the file step as
  // malformed, which is why the second call finds a reset already under way.
  EXPECT_EQ(app.call("reset_space", {{"spaceId", "nope"}}),
            "error: 重置文件步失败(空间已封锁,重启应用后自动恢复):空间 id 形态不对:nope");
  EXPECT_EQ(app.call("reset_space", {{"spaceId", "nope"}}), "error: 空间 nope 已在重置中");
}

// --- Moving an item ---

TEST_F(SpaceLifecycle, ATaskMovesWithItsTopicsCommentsAndImages) {
  const std::string target = create("家庭");
  // Called after the target was created. It puts main in the foreground, so that the task and its
  // parts are written there.
  const std::string task = rich_task("main", "换灯泡");
  Json moved = app.call_ok("move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", target}, {"itemId", task}});
  EXPECT_EQ(moved["outcome"], "moved");
  EXPECT_EQ(moved["source_already_gone"], false);
  const std::string new_id = moved["new_id"];
  // The target gets a new item under its own id. Anything that still holds the old id has to
  // switch to the one in the answer.
  EXPECT_NE(new_id, task);

  EXPECT_TRUE(task_titles("main").empty());
  EXPECT_EQ(task_titles(target), std::vector<std::string>{"换灯泡"});
  Json topics = app.call_ok("list_tasks", {{"spaceId", target}})[0]["topics"];
  // Searches the dumped JSON for the title, so the check does not depend on the shape of a topic
  // entry.
  EXPECT_THAT(topics.dump(), ::testing::HasSubstr("家务"));
  // Asked under the new id: the comment must hang on the copied item, since the old id means
  // nothing in the target.
  Json comments = app.call_ok("list_item_comments", {{"spaceId", target}, {"itemId", new_id}})["rows"];
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["content"], "记得买灯泡");
  EXPECT_EQ(app.call_ok("list_item_images", {{"spaceId", target}, {"itemId", new_id}}).size(), 1u);
  // Both databases changed, one by an import and one by a removal, so each has to pass the
  // consistency checks on its own.
  expect_battery_passes("main");
  expect_battery_passes(target);
}

TEST_F(SpaceLifecycle, AnIdeaMovesFromTheInbox) {
  const std::string target = create("家庭");
  const std::string idea = app.call_ok("capture_note", {{"spaceId", "main"}, {"content", "周末野餐"}});
  Json moved = app.call_ok("move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", target}, {"itemId", idea}});
  EXPECT_EQ(moved["outcome"], "moved");
  EXPECT_TRUE(app.call_ok("list_inbox", {{"spaceId", "main"}}).empty());
  Json inbox = app.call_ok("list_inbox", {{"spaceId", target}});
  // Stops the test if the list is empty, because the next line reads its first entry.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["content"], "周末野餐");
}

// Builds its own application, because the copy of main has to be in the data directory before the
// start looks for spaces.
TEST(SpaceLifecycleMoves, RefusalsComeBeforeAnythingChanges) {
  ShellApp app;
  // A copy of main taken before the start: it runs with its sync vetoed.
  fs::create_directories(app.data_dir());
  const fs::path main_db = app.data_dir() / "notebook.sqlite3";
  {
    // The connection closes at the end of the block, before the file is copied, so that nothing of
    // the database is still held in a separate log file.
    db::Connection conn = must(db::open(main_db.string()));
    must(clock::Clock::load(conn));  // the device id the copy shares
  }
  const std::string vetoed = clock::new_ulid();
  fs::copy_file(main_db, app.data_dir() / (vetoed + ".sqlite3"));
  app.start(app.normal_paths());
  const std::string target = app.call_ok("create_space", {{"name", "目标"}})["id"];
  const std::string task = app.call_ok("create_task", {{"spaceId", "main"}, {"title", "任务"}});
  // This task gets an image record but no image data, which is the state between hearing of an
  // image and receiving it.
  const std::string pending = app.call_ok("create_task", {{"spaceId", "main"}, {"title", "图未到"}});
  {
    auto locks = app.main_runtime()->write_locks();
    // The clock value carries another device's id, so the operation is stored as a remote one and
    // not as a local edit.
    std::string hlc = clock::Hlc{1'800'000'000'000ULL, 0, kPeer}.encode();
    must_ok(oplog::append_remote(locks.conn, clock::new_ulid(), hlc, "image", clock::new_ulid(), "image_add",
                              {{"bytes", 1},
                               {"item_id", pending},
                               {"mime", "image/png"},
                               {"seq", 1},
                               {"sha256", std::string(64, '0')}},
                              1));
  }
  // The text of the veto plus the sentence that the space stays usable locally. The refusals below
  // quote it in full, in brackets.
  const std::string veto_reason =
      "此空间与「main」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉"
      ";已停用此空间的同步(本地照常可用)";

  struct Case {
    std::string source, target, item, answer;
  };
  // The order shows which check wins. "nope" to "nope" is refused as the same space, not as
  // unknown, so the ids are compared before they are looked up. The vetoed space is tried on both
  // sides, since the texts differ. The last case is a normal answer and no error: one image has
  // not arrived yet.
  const Case cases[] = {
      {"nope", "nope", task, "error: 目标空间就是当前空间,无需移动"},
      {"main", "main", task, "error: 目标空间就是当前空间,无需移动"},
      {"main", "nope", task, "error: 未知空间:nope"},
      {"nope", target, task, "error: 未知空间:nope"},
      {"main", vetoed, task,
       "error: 目标空间的同步已被停用(" + veto_reason + "),移过去的内容进不了那个账户的同步网——先处理停用原因"},
      {vetoed, "main", task,
       "error: 当前空间的同步已被停用(" + veto_reason + "),移动产生的删除进不了这个账户的同步网——先处理停用原因"},
      {"main", target, "01J9ZZ00000000000000000009", "error: 条目不存在"},
      {"main", target, pending, R"({"count":1,"outcome":"images_pending"})"},
  };
  // Reads the spaces one after another and releases each lock before taking the next. The vetoed
  // space is included because it runs too and could be changed by mistake.
  auto snapshots = [&] {
    std::vector<Snapshot> all;
    for (const std::string& id : {std::string("main"), target, vetoed}) {
      auto lock = must(app.app.state->spaces->supervisor->get(id))->read_lock();
      all.push_back(snapshot(lock.conn));
    }
    return all;
  };
  const auto before = snapshots();
  const auto events_before = command_events(app);
  for (const Case& c : cases) {
    std::string answer =
        app.call("move_item_to_space", {{"spaceId", c.source}, {"targetSpaceId", c.target}, {"itemId", c.item}});
    // Parsing into a plain nlohmann::json and dumping again sorts the keys, so the comparison does
    // not depend on the order in which the command writes them. Error texts are no JSON and are
    // left alone.
    if (c.answer.starts_with("{")) answer = nlohmann::json::parse(answer).dump();  // keys sorted
    EXPECT_EQ(answer, c.answer) << c.source << " → " << c.target;
  }
  // The move below is otherwise a valid one, with a known target and an existing task, so only the
  // pending restart can refuse it.
  app.set_restart_reason("等重启");
  EXPECT_EQ(app.call("move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", target}, {"itemId", task}}),
            "error: 空间需要重启青札完成初始同步装配,暂不能移动:等重启");
  EXPECT_EQ(snapshots(), before);
  EXPECT_EQ(command_events(app), events_before);
}

// The source item changes (or goes) while the target already has its copy:
// the copy stays, and the source is kept or counted as gone.
TEST_F(SpaceLifecycle, ASourceChangedOrGoneAfterTheImportKeepsTheCopy) {
  const std::string target = create("家庭");
  struct Case {
    std::string name;
    // Runs after the target has its copy and before the source is removed; it gets the id of the
    // source task.
    std::function<void(ShellApp&, const std::string&)> meanwhile;
    std::string outcome;
    std::vector<std::string> titles_left_in_main;
  };
  // "?" stands for the new id, which differs on every run and is replaced before the comparison.
  const Case cases[] = {
      {"edited",
       [](ShellApp& a, const std::string& id) {
         a.call_ok("rename_task", {{"spaceId", "main"}, {"id", id}, {"title", "改过了"}});
       },
       R"({"new_id":"?","outcome":"copied_but_source_kept","reason":"源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"})",
       {"改过了"}},
      {"deleted",
       [](ShellApp& a, const std::string& id) {
         a.call_ok("archive_task", {{"spaceId", "main"}, {"id", id}});
         a.call_ok("purge_task", {{"spaceId", "main"}, {"id", id}});
       },
       R"({"new_id":"?","outcome":"moved","source_already_gone":true})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = rich_task("main", "原样");
    // Calls the function behind the command directly, because the command offers no way to step in
    // between the import and the removal.
    auto result = app_lib::spaces::move_between(*registry().supervisor, "main", target, task,
                                                [&] { c.meanwhile(app, task); });
    ASSERT_TRUE(result.ok()) << result.error().message;
    Json answer = Json::parse(move_item::move_result_json(*result));
    EXPECT_TRUE(clock::is_canonical_ulid(answer["new_id"].get<std::string>()));
    answer["new_id"] = "?";
    // Both sides are parsed, so the order of keys and the spacing do not count.
    EXPECT_EQ(nlohmann::json::parse(answer.dump()), nlohmann::json::parse(c.outcome));
    EXPECT_EQ(task_titles("main"), c.titles_left_in_main);
    // Contains, not equality: the target keeps the copies of earlier rounds, so after the second
    // round it holds two tasks with this title.
    EXPECT_THAT(task_titles(target), ::testing::Contains("原样"));
    // Takes the kept source out of main's task list. Otherwise "改过了" would still be there when the
    // second round expects an empty list.
    if (c.name == "edited") app.call_ok("archive_task", {{"spaceId", "main"}, {"id", task}});
  }
  expect_battery_passes("main");
  expect_battery_passes(target);
}

// --- One at a time ---

// A move that waits for the main space's locks holds the lifecycle lock: a
// creation and a reset sent meanwhile wait behind it, a quick command
// answers, and then each runs in turn.
TEST_F(SpaceLifecycle, LifecycleCommandsRunOneAfterAnotherWhileQuickCommandsAnswer) {
  const std::string target = create("家庭");
  const std::string doomed = create("将被重置");
  // Main is still in the foreground, since creating spaces does not switch it, so the task can be
  // created without make_task.
  const std::string task = app.call_ok("create_task", {{"spaceId", "main"}, {"title", "搬走"}});
  // This handle lasts to the end of the test. It would hold up a reset of main, but the reset sent
  // below is of another space.
  auto main = app.main_runtime();
  // Declared outside the block, because the answers can come only after the locks in it are
  // released.
  Pending move, creation, reset;
  {
    auto locks = main->write_locks();
    // Read after the locks are taken, so that any references they hold are already counted. A
    // higher count then means that the move has looked main up.
    const long baseline = main.use_count();
    // Sent without waiting: the move needs main's locks, which this thread holds, so waiting for
    // its answer here would block for good.
    move = send(app, "move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", target}, {"itemId", task}});
    // The move holds the lifecycle lock once it has looked main up.
    while (main.use_count() == baseline) std::this_thread::yield();
    creation = send(app, "create_space", {{"name", "新的"}});
    reset = send(app, "reset_space", {{"spaceId", doomed}});
    EXPECT_EQ(app.call("get_foreground_space"), "\"main\"");
    // The reset needs nothing of main: only the lifecycle lock keeps it
    // from running now. A window for it to show that it doesn't (with the
    // lock it can never answer here, so this cannot fail by chance).
    EXPECT_EQ(reset.answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(move.answered());
    EXPECT_FALSE(creation.answered());
  }
  // get() waits until the command has answered, which can happen now that main's locks are free.
  EXPECT_EQ(Json::parse(move.answer.get())["outcome"], "moved");
  EXPECT_EQ(Json::parse(creation.answer.get())["name"], "新的");
  EXPECT_EQ(reset.answer.get(), "null");
  EXPECT_EQ(task_titles(target), std::vector<std::string>{"搬走"});
  EXPECT_THAT(listed_ids(), ::testing::Not(::testing::Contains(doomed)));
  // Main, the target and the new space make three; the reset one is gone. The order between
  // creation and reset is not checked, only that both took effect.
  EXPECT_EQ(listed_ids().size(), 3u);
}

// --- Crashes ---

app_lib::setup::SetupPaths paths_under(const fs::path& root) {
  // Several applications in a row use the same directories, which is how these tests play a
  // restart. Having no test database selects normal mode. The lambdas copy root, since they are
  // called after this function has returned.
  return app_lib::setup::SetupPaths{
      .test_db = std::nullopt,
      .data_dir = [root]() -> Result<fs::path> { return root / "data"; },
      .config_dir = [root]() -> Result<fs::path> { return root / "config"; },
  };
}

// The process dies after the target committed its copy and before the
// source is removed: the item is in both spaces after the next start.
TEST(SpaceLifecycleCrash, AMoveKilledBetweenImportAndFinalizeLeavesTheItemInBothSpaces) {
  // Declared before the applications, so it is destroyed after them and the directory outlives
  // every user of it.
  TempDir root;
  std::string target;
  {
    // Ends with its block, so the database files are closed before the child process opens them.
    ShellApp first;
    first.start(paths_under(root.path()));
    target = first.call_ok("create_space", {{"name", "家庭"}})["id"];
    first.call_ok("create_task", {{"spaceId", "main"}, {"title", "两边都在"}});
  }
  {
    // halt is handed to move_between as the step between import and removal, so the child stops
    // exactly where the target has its copy and the source is still there.
    Child child([&](const Child::Halt& halt) {
      ShellApp moving;
      moving.start(paths_under(root.path()));
      std::string task = moving.call_ok("list_tasks", {{"spaceId", "main"}})[0]["id"];
      (void)app_lib::spaces::move_between(*moving.app.state->spaces->supervisor, "main", target, task, halt);
    });
    // Waiting first makes sure that the kill lands at the chosen point and not during the child's
    // start.
    ASSERT_TRUE(child.wait_until_halted());
    child.kill();
  }
  ShellApp after;
  after.start(paths_under(root.path()));
  for (const std::string& space : {std::string("main"), target}) {
    // Exactly one task in each space: the start neither completes the move nor undoes the import,
    // so nothing is lost and nothing is doubled within a space.
    Json tasks = after.call_ok("list_tasks", {{"spaceId", space}});
    ASSERT_EQ(tasks.size(), 1u) << space;
    EXPECT_EQ(tasks[0]["title"], "两边都在") << space;
  }
}

// The process dies after each step of a main reset: the next start finds
// one complete main space, empty and under a new device id (an interrupted
// reset is finished from its journal).
TEST(SpaceLifecycleCrash, AMainResetKilledAfterAnyStepLeavesOneCompleteMainSpace) {
  using quorvel::spaces::reset_steps::Step;
  struct Case {
    std::string name;
    std::optional<Step> halt_at;  // none: after the whole reset
  };
  // The steps in the order in which a reset passes them. After each one the disk looks different,
  // and the next start has to reach the same end from all of them.
  const Case cases[] = {
      {"journal written", Step::MarkerWritten},
      {"old files deleted", Step::OldFilesDeleted},
      {"new database published", Step::NewDbPublished},
      {"reset done", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no journal or database of an earlier case can affect
    // the result.
    TempDir root;
    std::string old_device;
    {
      ShellApp first;
      first.start(paths_under(root.path()));
      first.call_ok("capture_note", {{"spaceId", "main"}, {"content", "旧想法"}});
      old_device = first.call_ok("device_identity", {{"spaceId", "main"}})["this_device"];
    }
    {
      Child child([&](const Child::Halt& halt) {
        ShellApp resetting;
        resetting.start(paths_under(root.path()));
        auto& registry = *resetting.app.state->spaces;
        // Called directly in order to pass the step callback. An empty halt_at equals no step, so
        // in the last case the callback lets every step pass and the halt comes after the reset
        // has succeeded.
        Status reset = app_lib::spaces::reset_space(resetting.app, registry, *registry.data_dir, "main",
                                                    [&](Step step) {
                                                      if (c.halt_at == step) halt();
                                                    });
        // A failed reset does not halt here, so it cannot pass for a finished one.
        if (reset.ok()) halt();
      });
      ASSERT_TRUE(child.wait_until_halted());
      child.kill();
    }
    ShellApp after;
    after.start(paths_under(root.path()));
    EXPECT_EQ(after.call_ok("list_spaces").size(), 1u);
    // Holds even for "journal written", where the old files were still there when the process
    // died: once the journal exists, the reset is carried forward and not rolled back.
    EXPECT_TRUE(after.call_ok("list_inbox", {{"spaceId", "main"}}).empty());
    EXPECT_NE(after.call_ok("device_identity", {{"spaceId", "main"}})["this_device"], old_device);
    EXPECT_FALSE(fs::exists(root.path() / "data" / ".reset-main.journal"));
    EXPECT_NO_THROW(after.call_ok("capture_note", {{"spaceId", "main"}, {"content", "新想法"}}));
  }
}

}  // namespace
}  // namespace quorvel::testing
