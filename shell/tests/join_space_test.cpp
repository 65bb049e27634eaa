// "join_space" and "join_space_cancel": a real join between two applications
// through the relay on loopback, the refusals before any connection, the
// ends of the booting phase (a staging runtime that stops without a commit,
// never progresses, is cancelled or lets go of the staging file late) and a
// join killed while booting. Every way out leaves no staging file and no
// reservation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/base64.h"
#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "spaces/account_free.h"
#include "support/child_process.h"
#include "support/relay_process.h"
#include "sync/boot/battery.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/set_status.h"

// A namespace of its own: the tests are built in unity batches.
namespace quorvel::testing::join_space_tests {
namespace {

using namespace std::chrono_literals;
using app_lib::dispatch::Json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kLongCancelText =
    "已取消加入空间。若配对已完成,账户侧会留下一台闲置设备注册;重复取消后加不进时,联系运营者吊销闲置设备再试";

app_lib::spaces::Spaces& registry_of(ShellApp& app) { return *must(app_lib::managed(app.app, "test", "spaces"))->spaces; }

app_lib::setup::SetupPaths paths_under(const fs::path& root) {
  return app_lib::setup::SetupPaths{
      .test_db = std::nullopt,
      .data_dir = [root]() -> Result<fs::path> { return root / "data"; },
      .config_dir = [root]() -> Result<fs::path> { return root / "config"; },
  };
}

std::vector<std::string> joining_files(const fs::path& data_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    if (entry.path().filename().string().starts_with(".joining-")) found.push_back(entry.path().filename());
  }
  return found;
}

std::vector<std::string> phases(const ShellApp& app) {
  std::vector<std::string> seen;
  for (const SentEvent& event : app.shell.events_named("join-progress")) {
    EXPECT_EQ(event.target, "notebook");
    const Json payload = Json::parse(event.payload);
    EXPECT_EQ(payload["attempt_id"], "t1");
    const std::string phase = payload["phase"];
    if (seen.empty() || seen.back() != phase) seen.push_back(phase);
  }
  return seen;
}

bool nothing_reserved(ShellApp& app) {
  auto& registry = registry_of(app);
  std::lock_guard lock(registry.reserved.mutex);
  return registry.reserved.accounts.empty();
}

std::string account_of(ShellApp& app) {
  auto runtime = app.main_runtime();
  std::lock_guard lock(runtime->db->mutex);
  return must(sync::transport::meta_all(runtime->db->value)).at("account_id");
}

// The source: a test-mode application with an account at the relay.
struct Source {
  ShellApp app;
  explicit Source(const relay::testing::RelayProcess& relay) {
    app.start(app.test_mode_paths());
    app.call_ok("sync_create_account", {{"spaceId", "main"}, {"serverUrl", relay.url()}});
    EXPECT_TRUE(soon([&] { return app.main_runtime()->status_copy().state == "online"; }));
  }
  std::string code() { return app.call_ok("sync_pair_start", {{"spaceId", "main"}}); }
};

// The joining application, in normal mode on a directory of its own.
struct Joiner {
  TempDir root;
  ShellApp app;
  std::shared_ptr<sync::transport::VirtualTime> time = std::make_shared<sync::transport::VirtualTime>();

  explicit Joiner(sync::supervisor::RuntimeBody staging = {}) {
    app.start(paths_under(root.path()));
    registry_of(app).time = sync::transport::TimeSource(time);
    registry_of(app).staging_body = std::move(staging);
  }
  fs::path data_dir() const { return root.path() / "data"; }
  std::future<std::string> join(std::string server, std::string code) {
    return std::async(std::launch::async, [this, server = std::move(server), code = std::move(code)] {
      return app.call("join_space", {{"serverUrl", server}, {"code", code}, {"attemptId", "t1"}});
    });
  }
  bool in_phase(std::string_view phase) {
    return soon([&] {
      const auto seen = phases(app);
      return !seen.empty() && seen.back() == phase;
    });
  }
};

// Staging runtimes of the tests: each ends on its shutdown watch unless
// said otherwise.
asio::awaitable<void> wait_for_shutdown(sync::transport::Transport& t) {
  co_await t.time.async_wait_for(24h, *t.shutdown, asio::use_awaitable);
}
asio::awaitable<void> never_progresses(sync::transport::Transport t) { co_await wait_for_shutdown(t); }
asio::awaitable<void> ends_with_error(sync::transport::Transport t) {
  sync::transport::set_status(t.status, t.events, [](sync::transport::SyncStatus& s) { s.error = "快照校验失败"; });
  co_return;
}
asio::awaitable<void> ends_silently(sync::transport::Transport) { co_return; }
// Ends its task at once on shutdown, but a piece of it keeps the staging
// connection a little longer, as a winding-down session does.
asio::awaitable<void> lets_go_late(sync::transport::Transport t) {
  co_await wait_for_shutdown(t);
  std::thread([db = t.db] { std::this_thread::sleep_for(300ms); }).detach();
}

TEST(JoinSpace, AJoinThroughTheRelayBringsUpTheSourcesItems) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  Source source(*relay);
  const std::string task = source.app.call_ok("create_task", {{"spaceId", "main"}, {"title", "修灯"}});
  source.app.call_ok("create_task", {{"spaceId", "main"}, {"title", "买菜"}});
  source.app.call_ok("add_item_comment", {{"spaceId", "main"}, {"itemId", task}, {"content", "记得买灯泡"}});
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  source.app.call_ok("add_item_image", {{"spaceId", "main"},
                                        {"itemId", task},
                                        {"mime", "image/png"},
                                        {"dataB64", app_lib::base64::encode(std::vector<unsigned char>(png.begin(), png.end()))}});
  Joiner joiner;
  const Json outcome = Json::parse(joiner.join(relay->url(), source.code()).get());
  ASSERT_EQ(outcome["kind"], "integrated") << outcome.dump();
  EXPECT_EQ(outcome["warnings"], Json::array());
  const std::string id = outcome["space"]["id"];
  EXPECT_EQ(phases(joiner.app), (std::vector<std::string>{"preparing", "pairing", "booting", "publishing", "integrating"}));
  // The snapshot's progress, counts growing to the total.
  int64_t received = 0;
  int64_t total = 0;
  for (const SentEvent& event : joiner.app.shell.events_named("join-progress")) {
    const Json payload = Json::parse(event.payload);
    if (payload["phase"] != "booting" || payload["total"] == 0) continue;
    EXPECT_GE(payload["received"].get<int64_t>(), received);
    received = payload["received"];
    total = payload["total"];
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(received, total);
  // Until the space is brought up, no event of its runtime reaches a window.
  for (const SentEvent& event : joiner.app.shell.events()) {
    if (event.name == "join-progress") {
      if (Json::parse(event.payload)["phase"] == "integrating") break;
      continue;
    }
    EXPECT_THAT(event.payload, ::testing::Not(::testing::HasSubstr(id))) << event.name;
  }

  std::vector<std::string> listed;
  for (const Json& space : joiner.app.call_ok("list_spaces")) listed.push_back(space["id"]);
  EXPECT_THAT(listed, ::testing::ElementsAre("main", id));
  auto titles = [](ShellApp& app, const std::string& space) {
    std::vector<std::string> found;
    for (const Json& t : app.call_ok("list_tasks", {{"spaceId", space}})) found.push_back(t["title"]);
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(titles(joiner.app, id), titles(source.app, "main"));
  EXPECT_EQ(joiner.app.call_ok("list_item_comments", {{"spaceId", id}, {"itemId", task}})["rows"][0]["content"],
            "记得买灯泡");
  EXPECT_EQ(joiner.app.call_ok("list_item_images", {{"spaceId", id}, {"itemId", task}}).size(), 1u);
  {
    auto runtime = must(registry_of(joiner.app).supervisor->get(id));
    auto locks = runtime->write_locks();
    Status passed = sync::boot::strict_battery(locks.conn);
    EXPECT_TRUE(passed.ok()) << (passed.ok() ? "" : passed.error().message);
  }
  EXPECT_TRUE(nothing_reserved(joiner.app));
  EXPECT_TRUE(joining_files(joiner.data_dir()).empty());
  // The account now belongs to the joined space.
  EXPECT_THAT(app_lib::account_free_desktop(registry_of(joiner.app), std::nullopt, account_of(source.app)),
              ::testing::Optional(::testing::HasSubstr("这个账户已被空间")));
}

struct BootingCase {
  const char* name;
  sync::supervisor::RuntimeBody staging;
  bool cancel;  // else time moves on
  std::chrono::minutes advance{0};
  std::string answer;
};

// Each case pairs through the relay, reaches "booting" and ends there:
// nothing is left on disk or reserved, and the account is free again.
void run_booting_cases(const std::vector<BootingCase>& cases) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  Source source(*relay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joiner joiner(c.staging);
    auto answer = joiner.join(relay->url(), source.code());
    if (c.cancel || c.advance.count() > 0) {
      if (!joiner.in_phase("booting")) {
        // The join still runs: cancelled, it ends, and so does the wait
        // for its answer when the future goes, instead of hanging the test.
        ADD_FAILURE() << "the join never reached booting";
        joiner.app.call("join_space_cancel");
        answer.wait_for(30s);
        return;
      }
      if (c.cancel) {
        EXPECT_EQ(joiner.app.call("join_space_cancel"), "null");
      } else {
        joiner.time->advance(c.advance - 1s);
        EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
        joiner.time->advance(1s);
      }
    }
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_TRUE(joining_files(joiner.data_dir()).empty());
    EXPECT_TRUE(nothing_reserved(joiner.app));
    EXPECT_EQ(app_lib::account_free_desktop(registry_of(joiner.app), std::nullopt, account_of(source.app)),
              std::nullopt);
    EXPECT_THAT(joiner.app.call_ok("list_spaces"), ::testing::SizeIs(1));
  }
}

// Commits at once with a notice for the user, then sees a cancel come
// too late to matter.
sync::supervisor::RuntimeBody commits_then_cancelled(ShellApp& app) {
  return [&app](sync::transport::Transport t) -> asio::awaitable<void> {
    std::optional<sync::transport::Reply<sync::transport::BootCommitNotice>> reply;
    {
      std::lock_guard lock(t.boot_commit->mutex);
      reply = std::move(t.boot_commit->value);
    }
    sync::transport::BootCommitNotice notice;
    notice.notice = "有 2 张图片稍后补齐";
    std::move(*reply).send(notice);
    EXPECT_EQ(app.call("join_space_cancel"), "null");
    co_await wait_for_shutdown(t);
  };
}

TEST(JoinSpace, ACommittedJoinIsPublishedWithTheNoticeEvenWhenACancelFollows) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  Source source(*relay);
  Joiner joiner;
  registry_of(joiner.app).staging_body = commits_then_cancelled(joiner.app);
  const Json outcome = Json::parse(joiner.join(relay->url(), source.code()).get());
  ASSERT_EQ(outcome["kind"], "integrated") << outcome.dump();
  EXPECT_EQ(outcome["warnings"], Json::array({"有 2 张图片稍后补齐"}));
  EXPECT_EQ(outcome["space"]["name"], nullptr);
  EXPECT_EQ(outcome["space"]["alive"], true);
  EXPECT_THAT(joiner.app.call_ok("list_spaces"), ::testing::SizeIs(2));
  EXPECT_TRUE(joining_files(joiner.data_dir()).empty());
  EXPECT_TRUE(nothing_reserved(joiner.app));
  // The attempt has ended: a new one may start.
  EXPECT_EQ(joiner.app.call("join_space", {{"serverUrl", relay->url()}, {"code", "12-AB"}, {"attemptId", "t2"}}),
            "error: 配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)");
}

TEST(JoinSpace, AStagingRuntimeThatEndsWithoutACommitOrNeverProgressesFailsTheJoin) {
  run_booting_cases({
      {"runtime ends with an error", ends_with_error, false, {}, "error: 加入失败:快照校验失败"},
      {"runtime ends silently", ends_silently, false, {}, "error: 加入失败:同步会话意外退出"},
      {"no progress for ten minutes", never_progresses, false, 10min,
       "error: 加入失败:十分钟内没有收到任何初始同步数据(账户里的其他设备都不在线?),已放弃本次加入"},
  });
}

TEST(JoinSpace, ACancelWhileBootingStopsTheStagingRuntimeAndDeletesItsFiles) {
  run_booting_cases({
      {"cancelled", never_progresses, true, {}, "error: " + std::string(kLongCancelText)},
      // Without the wait for the staging connection the abort would refuse
      // and leave the account's keys on disk.
      {"cancelled, connection let go late", lets_go_late, true, {}, "error: " + std::string(kLongCancelText)},
  });
}

// A restore sent while a join boots waits for the lifecycle lock: it
// begins only once the join has ended, and then brings in its space.
TEST(JoinSpace, ARestoreSentDuringAJoinWaitsUntilTheJoinHasEnded) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  Source source(*relay);
  Joiner joiner(never_progresses);
  const std::string code = joiner.app.call_ok("backup_begin_setup", Json::object());
  ASSERT_EQ(joiner.app.call("backup_confirm_setup", {{"code", code}}), "null");
  const std::string file = joiner.app.call_ok("backup_run")["made"][0]["path"];
  auto joined = joiner.join(relay->url(), source.code());
  ASSERT_TRUE(joiner.in_phase("booting"));
  auto restored = std::async(std::launch::async, [&] {
    return joiner.app.call("backup_restore", {{"file", file}, {"code", code}});
  });
  // Held back by the lock alone, the restore cannot answer here, so this
  // cannot fail by chance; nor has the coordinator's job begun.
  EXPECT_EQ(restored.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(joiner.app.call_ok("backup_status")["busy"], nullptr);
  EXPECT_EQ(joiner.app.call("join_space_cancel"), "null");
  EXPECT_EQ(joined.get(), "error: " + std::string(kLongCancelText));
  const Json answer = Json::parse(restored.get());
  EXPECT_EQ(answer["integrated"], true) << answer.dump();
  EXPECT_TRUE(joining_files(joiner.data_dir()).empty());
  EXPECT_THAT(joiner.app.call_ok("list_spaces"), ::testing::SizeIs(2));
}

// Ignores its shutdown until the test lets it end.
sync::supervisor::RuntimeBody stubborn(std::shared_ptr<std::atomic<bool>> release) {
  return [release](sync::transport::Transport) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release->load()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
}

TEST(JoinSpace, AStagingRuntimeThatWillNotStopKeepsTheAttemptInFlightUntilItEnds) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  Source source(*relay);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Joiner joiner(stubborn(release));
  auto answer = joiner.join(relay->url(), source.code());
  ASSERT_TRUE(joiner.in_phase("booting"));
  EXPECT_EQ(joiner.app.call("join_space_cancel"), "null");
  // The 10 s for the runtime to stop, then the 10 s for the connection.
  for (int step = 0; step < 500 && answer.wait_for(20ms) != std::future_status::ready; ++step) {
    joiner.time->advance(1s);
  }
  EXPECT_THAT(answer.get(), ::testing::StartsWith("error: 已取消加入,但暂存清理失败(重启青札后自动清理):"));
  // The files wait for the start-up sweep, the account for a restart.
  EXPECT_FALSE(joining_files(joiner.data_dir()).empty());
  EXPECT_EQ(app_lib::account_free_desktop(registry_of(joiner.app), std::nullopt, account_of(source.app)),
            "这个账户正在(或刚刚)被「加入空间」使用——空间=账户,一空间一账户;若刚才加入失败,重启青札后再试");
  const Json again = {{"serverUrl", relay->url()}, {"code", "12-AB"}, {"attemptId", "t2"}};
  EXPECT_EQ(joiner.app.call("join_space", again), "error: 已有一次「加入空间」在进行中");
  release->store(true);
  ASSERT_TRUE(soon([&] {
    std::lock_guard lock(registry_of(joiner.app).join_cancel.mutex);
    return registry_of(joiner.app).join_cancel.watch == nullptr;
  }));
  EXPECT_EQ(joiner.app.call("join_space", again), "error: 配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)");
}

TEST(JoinSpace, RefusalsAndCancelsBeforeBootingLeaveNothing) {
  ShellApp test_mode;
  test_mode.start(test_mode.test_mode_paths());
  EXPECT_EQ(test_mode.call("join_space", {{"serverUrl", "ws://127.0.0.1:9"}, {"code", "x"}, {"attemptId", "t1"}}),
            "error: 测试模式(VD_DB_PATH)不加入空间");
  EXPECT_TRUE(test_mode.shell.events_named("join-progress").empty());

  // A server that takes the connection and never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string code = "123456789-ABCD-EFGH";

  const struct {
    const char* name;
    std::string server;
    std::string code;
    bool cancel_first;
    std::string answer;
  } cases[] = {
      {"malformed code", silent_url, "12-AB", false, "error: 配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)"},
      {"malformed code, cancelled first", silent_url, "12-AB", true,
       "error: 配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)"},
      {"bad address", "http://127.0.0.1:9", code, false, "error: 服务器地址应以 ws:// 或 wss:// 开头"},
      {"cancelled while pairing", silent_url, code, false, "error: 已取消加入空间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joiner joiner;
    EXPECT_EQ(joiner.app.call("join_space_cancel"), "null");
    std::future<std::string> answer;
    if (c.cancel_first) {
      // Hold the lifecycle lock, so that the cancel comes while the join waits.
      auto held = std::make_shared<std::promise<void>>();
      auto release = std::make_shared<std::promise<void>>();
      asio::co_spawn(joiner.app.runtime.async,
                     [&joiner, held, release]() -> asio::awaitable<void> {
                       auto guard = co_await registry_of(joiner.app).lock_lifecycle();
                       held->set_value();
                       // A pointer, not a copy of the shared pointer: g++ 12 destroys a
                       // closure inside a co_await expression twice. The closure
                       // around this coroutine keeps the promise alive.
                       co_await asio::co_spawn(joiner.app.runtime.blocking,
                                               [wait_for = release.get()]() -> asio::awaitable<void> {
                                                 wait_for->get_future().wait();
                                                 co_return;
                                               },
                                               asio::use_awaitable);
                     },
                     asio::detached);
      held->get_future().wait();
      answer = joiner.join(c.server, c.code);
      ASSERT_TRUE(soon([&] {
        std::lock_guard lock(registry_of(joiner.app).join_cancel.mutex);
        return registry_of(joiner.app).join_cancel.watch != nullptr;
      }));
      EXPECT_EQ(joiner.app.call("join_space_cancel"), "null");
      release->set_value();
    } else {
      answer = joiner.join(c.server, c.code);
    }
    if (c.answer == "error: 已取消加入空间") {
      ASSERT_TRUE(joiner.in_phase("pairing"));
      EXPECT_EQ(joiner.app.call("join_space", {{"serverUrl", c.server}, {"code", c.code}, {"attemptId", "t2"}}),
                "error: 已有一次「加入空间」在进行中");
      EXPECT_FALSE(joining_files(joiner.data_dir()).empty());
      EXPECT_EQ(joiner.app.call("join_space_cancel"), "null");
    }
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_EQ(phases(joiner.app), (std::vector<std::string>{"preparing", "pairing"}));
    EXPECT_TRUE(joining_files(joiner.data_dir()).empty());
    EXPECT_TRUE(nothing_reserved(joiner.app));
  }
}

// The process dies while the staging runtime runs, the account's keys in
// the staging file: the next start removes it and lists only main.
TEST(JoinSpaceCrash, AJoinKilledWhileBootingLeavesNoStagingFileAfterTheNextStart) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  TempDir root;
  {
    Source source(*relay);
    const std::string code = source.code();
    Child child([&](const Child::Halt& halt) {
      ShellApp joining;
      joining.start(paths_under(root.path()));
      registry_of(joining).staging_body = [&halt](sync::transport::Transport) -> asio::awaitable<void> {
        halt();
        co_return;
      };
      (void)joining.call("join_space", {{"serverUrl", relay->url()}, {"code", code}, {"attemptId", "t1"}});
    });
    ASSERT_TRUE(child.wait_until_halted());
    EXPECT_FALSE(joining_files(root.path() / "data").empty());
    child.kill();
  }
  ShellApp after;
  after.start(paths_under(root.path()));
  EXPECT_TRUE(joining_files(root.path() / "data").empty());
  EXPECT_THAT(after.call_ok("list_spaces"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace quorvel::testing::join_space_tests
