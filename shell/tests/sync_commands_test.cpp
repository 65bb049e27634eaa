// The account commands: "sync_create_account", "sync_pair_start" and
// "sync_pair_join" between two applications in test mode through the real
// relay, their refusals, and the check that one account serves one space;
// the requests to a runtime ("sync_device_admin", "sync_roster_refresh",
// "sync_set_server") with their deadlines on virtual time, and
// "sync_recovery_code".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "clock/ulid.h"
#include "db/open.h"
#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "spaces/account_free.h"
#include "spaces/space_registry.h"
#include "support/relay_process.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/run.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using app_lib::dispatch::Json;
namespace asio = boost::asio;
namespace fs = std::filesystem;


// Returns a copy of the whole configuration table, so tests can compare it before and after a
// command. The runtime handle is declared before the lock and therefore outlives it, as the mutex
// belongs to the runtime.
std::map<std::string, std::string> rows_of(ShellApp& app) {
  auto runtime = app.main_runtime();
  std::lock_guard lock(runtime->db->mutex);
  return must(sync::transport::meta_all(runtime->db->value));
}

// The reference points into the application's state and is valid only as long as the application
// lives.
app_lib::spaces::Spaces& registry_of(ShellApp& app) { return *must(app_lib::managed(app.app, "test", "spaces"))->spaces; }

TEST(SyncCommands, OneApplicationCreatesAnAccountAndShowsACodeTheOtherJoinsWith) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  ShellApp a;
  ShellApp b;
  a.start(a.test_mode_paths());
  b.start(b.test_mode_paths());

  Json recovery = a.call_ok("sync_create_account", {{"spaceId", "main"}, {"serverUrl", relay->url()}});
  ASSERT_TRUE(recovery.is_string());
  EXPECT_EQ(rows_of(a).at("server_url"), relay->url());
  // The pairing code is asked for only once the new account is online, because the runtime has to
  // reach the relay to get one.
  ASSERT_TRUE(soon([&] { return a.main_runtime()->status_copy().state == "online"; }));
  Json code = a.call_ok("sync_pair_start", {{"spaceId", "main"}});
  ASSERT_TRUE(code.is_string());
  // Nine digits for the slot, then two groups of four characters, for example 123456789-AB12-CD34.
  EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("[0-9]{9}-[0-9A-Z]{4}-[0-9A-Z]{4}")));

  EXPECT_EQ(b.call("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", relay->url()}, {"code", code}}), "null");
  // Equal account ids are the proof of the join: B took over A's account and did not create one of
  // its own.
  EXPECT_EQ(rows_of(b).at("account_id"), rows_of(a).at("account_id"));
  // The pages of A heard of it; B's runtime took the new configuration.
  EXPECT_TRUE(soon([&] { return a.shell.events_named("sync-pair").size() == 3; }));
  EXPECT_TRUE(soon([&] { return b.main_runtime()->status_copy().state == "booting"; }));
  EXPECT_EQ(b.call("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", relay->url()}, {"code", code}}),
            "error: 本机已加入账户");
}

TEST(SyncCommands, RefusalsComeBeforeAnyConnectionAndChangeNothing) {
  ShellApp app;
  app.start(app.test_mode_paths());
  const auto before = rows_of(app);
  // Each row has one thing wrong, so its text shows which check answered. No server has to run at
  // these addresses, because the refusals come before a connection is tried.
  const struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"sync_pair_join", {{"spaceId", clock::new_ulid()}, {"serverUrl", "ws://127.0.0.1:9"}, {"code", "x"}},
       "error: 这个空间不走配对加入:想把别处的账户带到这台电脑,请用「空间」里的「加入空间」;本空间要多端同步请在「同步」里创建账户"},
      {"sync_pair_join", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:9"}, {"code", "12-AB"}},
       "error: 配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)"},
      {"sync_create_account", {{"spaceId", "main"}, {"serverUrl", "http://127.0.0.1:9"}},
       "error: 服务器地址应以 ws:// 或 wss:// 开头"},
      {"sync_create_account", {{"spaceId", "0ZZ"}, {"serverUrl", "ws://127.0.0.1:9"}}, "error: 未知空间:0ZZ"},
      // The runtime itself answers: the space has no account to pair.
      {"sync_pair_start", {{"spaceId", "main"}}, "error: " + std::string(sync::transport::kNoAccountText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
  app.set_restart_reason("装配未完");
  EXPECT_THAT(app.call("sync_pair_start", {{"spaceId", "main"}}), ::testing::HasSubstr("装配未完"));
  // Cleared again, so that the pending restart does not outlast the one call it is meant for.
  app.set_restart_reason(std::nullopt);
  EXPECT_EQ(rows_of(app), before);
}

TEST(SyncCommands, AnAccountServesOneSpaceOfThisComputer) {
  // Normal mode: every space file counts, running or not.
  ShellApp app;
  fs::create_directories(app.data_dir());
  const std::string second = clock::new_ulid();
  // "notebook" is the file of main. Both files are created and closed before the start, which then
  // finds two spaces.
  for (const std::string& id : {std::string("notebook"), second}) must(db::open((app.data_dir() / (id + ".sqlite3")).string()));
  app.start(app.normal_paths());
  auto& registry = registry_of(app);
  const std::string account = clock::new_ulid();
  {
    auto runtime = must(registry.supervisor->get(second));
    std::lock_guard lock(runtime->db->mutex);
    std::array<unsigned char, 32> key{};
    must_ok(sync::transport::save_config(runtime->db->value, account, key, key, "ws://127.0.0.1:9", true));
  }
  // No value means that the account is free; otherwise the result is the text to show.
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::nullopt, clock::new_ulid()), std::nullopt);
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::nullopt, account),
            "这个账户已被空间「" + second + "」使用——空间=账户,一空间一账户");
  // The space given here is left out of the search, so a space does not conflict with the account
  // it already has.
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::string_view(second), account), std::nullopt);
  {
    // Released at the end of the block, before the check below consults the same set.
    std::lock_guard lock(registry.reserved.mutex);
    registry.reserved.accounts.insert(account);
  }
  // A reservation outranks the exception for the space itself: the same arguments that gave no
  // conflict above are refused now.
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::string_view(second), account),
            "这个账户正在(或刚刚)被「加入空间」使用——空间=账户,一空间一账户;若刚才加入失败,重启青札后再试");

  // Test mode: the running spaces, the main one named for what it is.
  ShellApp test_mode;
  test_mode.start(test_mode.test_mode_paths());
  {
    auto runtime = test_mode.main_runtime();
    std::lock_guard lock(runtime->db->mutex);
    std::array<unsigned char, 32> key{};
    must_ok(sync::transport::save_config(runtime->db->value, account, key, key, "ws://127.0.0.1:9", true));
  }
  EXPECT_EQ(app_lib::account_free_desktop(registry_of(test_mode), std::nullopt, account),
            "这个账户已被空间「默认空间」使用——空间=账户,一空间一账户;要同步这个空间就直接创建新账户,要进那个账户就到对应空间里配对");
  EXPECT_EQ(app_lib::account_free_desktop(registry_of(test_mode), std::string_view("main"), account), std::nullopt);
}

// A runtime that takes no request at all: its queue fills and nothing
// answers. It ends on its shutdown watch.
asio::awaitable<void> stuck_runtime(sync::transport::Transport transport) {
  // The transport is taken by value, so the coroutine keeps its own copy, and with it the time
  // source and the shutdown watch, while it is suspended.
  co_await transport.time.async_wait_for(24h, *transport.shutdown, asio::use_awaitable);
}

// An application whose commands wait on virtual time.
struct VirtualApp {
  ShellApp app;
  std::shared_ptr<sync::transport::VirtualTime> time = std::make_shared<sync::transport::VirtualTime>();

  explicit VirtualApp(sync::supervisor::RuntimeBody body = {}) {
    auto paths = app.test_mode_paths();
    // Has to be set before the start, which launches the runtime with this body. An empty body
    // leaves the choice to the application.
    paths.runtime_body = std::move(body);
    app.start(paths);
    // Possible only after the start, which creates the registry, and done before any command is
    // sent, so that their deadlines are all virtual.
    registry_of(app).time = sync::transport::TimeSource(time);
  }
  // A stuck runtime ends only on its shutdown watch.
  ~VirtualApp() {
    // The destructor's body runs before the members are destroyed, so the request reaches the
    // runtimes before the application is taken down.
    for (const auto& runtime : registry_of(app).supervisor->all()) runtime->shutdown->request();
  }

  // Starts the command; its answer comes when the test has moved time on.
  std::future<std::string> start(std::string name, Json args) {
    // app.call blocks until the answer, so it gets a thread of its own while the test moves time
    // on. The destructor of such a future waits for the call to end, so the command does not
    // outlive it.
    return std::async(std::launch::async, [this, name = std::move(name), args = std::move(args)] {
      return app.call(name, args);
    });
  }
  // Waits until `count` deadlines wait on virtual time.
  bool waiting(size_t count) {
    // To be called before time is advanced: a deadline that is set after the advance would count
    // from the new time and expire too late for the test.
    return soon([&] { return time->waiting() >= count; });
  }
};

// Writes the configuration only into the database and sends the runtime no notice, so the queue
// stays empty for the test to fill or leave.
void give_account(ShellApp& app, const std::string& server) {
  auto runtime = app.main_runtime();
  std::lock_guard lock(runtime->db->mutex);
  std::array<unsigned char, 32> key{};
  must_ok(sync::transport::save_config(runtime->db->value, clock::new_ulid(), key, key, server, true));
}

void fill_queue(ShellApp& app) {
  // Queues exactly as many notices as fit, each of which must be accepted. It works only with a
  // runtime that takes nothing out, or there would be room again.
  for (size_t i = 0; i < sync::transport::CONTROL_CAPACITY; ++i) {
    ASSERT_EQ(app.main_runtime()->control.try_send(sync::transport::Control{sync::transport::Control::ConfigChanged{}}),
              sync::transport::ControlSend::Queued);
  }
}

// Whether the lifecycle lock can be taken now (within 5 s).
bool lifecycle_free(ShellApp& app) {
  // The coroutine takes the guard and drops it as it ends, so the future becomes ready only if the
  // lock was free or came free in time. The lock itself is not kept.
  auto taken = asio::co_spawn(
      app.runtime.async,
      [&app]() -> asio::awaitable<void> { auto guard = co_await registry_of(app).lock_lifecycle(); },
      asio::use_future);
  return taken.wait_for(5s) == std::future_status::ready;
}

// "Remove" is an action the command knows; an unknown one would be refused before anything is
// queued.
const Json kAdminArgs = {{"spaceId", "main"}, {"deviceId", "dev"}, {"action", "Remove"}};

TEST(SyncCommands, ARuntimeThatNeverAnswersIsGivenUpAfterThirtySecondsFromQueuing) {
  // The rows with no room show that waiting for a place in the queue falls under the same limit as
  // waiting for the reply. "sync_set_server" has no row without a reply, because it is done once
  // its notice is queued.
  const struct {
    const char* name;
    bool full;  // the queue has no room at all
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"pair start, no reply", false, "sync_pair_start", {{"spaceId", "main"}}, "error: 发起配对超时(网络不通?)"},
      {"pair start, no room", true, "sync_pair_start", {{"spaceId", "main"}}, "error: 发起配对超时(网络不通?)"},
      {"device admin, no reply", false, "sync_device_admin", kAdminArgs, "error: 服务器未在预期时间内回执,请稍后重试"},
      {"device admin, no room", true, "sync_device_admin", kAdminArgs, "error: 服务器未在预期时间内回执,请稍后重试"},
      {"roster, no reply", false, "sync_roster_refresh", {{"spaceId", "main"}}, "error: 获取设备名单超时,请重试"},
      {"roster, no room", true, "sync_roster_refresh", {{"spaceId", "main"}}, "error: 获取设备名单超时,请重试"},
      {"server, no room", true, "sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:7"}},
       "error: 服务器地址已保存,但同步任务暂未响应:它下次连接服务器时使用新地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each row, because a filled queue and advanced time cannot be put back.
    VirtualApp v(stuck_runtime);
    give_account(v.app, "ws://127.0.0.1:9");
    if (c.full) fill_queue(v.app);
    auto answer = v.start(c.command, c.args);
    ASSERT_TRUE(v.waiting(1));
    // One second short of the limit. The answer then gets 50 ms of real time to show up wrongly;
    // the next second makes 30 and must release it.
    v.time->advance(29s);
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    v.time->advance(1s);
    EXPECT_EQ(answer.get(), c.answer);
  }
  // The address was stored all the same, and the lifecycle lock is free.
  VirtualApp v(stuck_runtime);
  give_account(v.app, "ws://127.0.0.1:9");
  fill_queue(v.app);
  auto answer = v.start("sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:7/"}});
  ASSERT_TRUE(v.waiting(1));
  // Read while the command is still waiting for room in the queue: the address is saved before the
  // runtime is told. The trailing slash of the given address is dropped.
  EXPECT_EQ(rows_of(v.app).at("server_url"), "ws://127.0.0.1:7");
  v.time->advance(30s);
  EXPECT_THAT(answer.get(), ::testing::HasSubstr("服务器地址已保存"));
  // Giving up must also release the lock, or later commands that change spaces or accounts would
  // wait forever.
  EXPECT_TRUE(lifecycle_free(v.app));
}

TEST(SyncCommands, APairingThatWaitsForItsCodeHoldsTheLifecycleLockUntilItGivesUp) {
  VirtualApp v(stuck_runtime);
  give_account(v.app, "ws://127.0.0.1:9");
  auto pairing = v.start("sync_pair_start", {{"spaceId", "main"}});
  ASSERT_TRUE(v.waiting(1));
  // This command waits for the lifecycle lock and not for a deadline, so there is no second
  // virtual wait to look for.
  auto server = v.start("sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:7"}});
  v.time->advance(29s);
  EXPECT_EQ(server.wait_for(100ms), std::future_status::timeout);
  // The old address shows that the command has not begun its work: it takes the lock before it
  // writes.
  EXPECT_EQ(rows_of(v.app).at("server_url"), "ws://127.0.0.1:9");
  v.time->advance(1s);
  EXPECT_EQ(pairing.get(), "error: 发起配对超时(网络不通?)");
  // The queue has room: the notice is queued at once.
  EXPECT_EQ(server.get(), "null");
  EXPECT_EQ(rows_of(v.app).at("server_url"), "ws://127.0.0.1:7");
}

TEST(SyncCommands, RequestCommandsRefuseWhatCannotBeSentAndTheRecoveryCodeStillShows) {
  ShellApp app;
  app.start(app.test_mode_paths());
  auto& registry = registry_of(app);
  // A second space whose sync was vetoed.
  const std::string vetoed = clock::new_ulid();
  const fs::path vetoed_path = app.dir.file(vetoed + ".sqlite3");
  {
    db::Connection conn = must(db::open(vetoed_path.string()));
    // Loaded before the connection is moved into the new space in the next statement.
    clock::Clock clock = must(clock::Clock::load(conn));
    // The last argument is the reason for the veto. The space is still registered, so its id is
    // known, but requests to its runtime are answered with this text.
    must(app_lib::spaces::activate_space(app.app, registry, vetoed, vetoed_path, std::move(conn), std::move(clock),
                                         std::string("同一账户已被另一空间使用")));
  }
  // Without an account the recovery code is refused, the runtime refuses
  // the roster.
  EXPECT_EQ(app.call("sync_recovery_code", {{"spaceId", "main"}}), "error: 尚未加入账户");
  EXPECT_EQ(app.call("sync_roster_refresh", {{"spaceId", "main"}}),
            "error: " + std::string(sync::transport::kNoAccountText));
  EXPECT_EQ(app.call("sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:7"}}),
            "error: 尚未加入账户(先创建账户或用配对码加入)");
  give_account(app, "ws://127.0.0.1:9");
  const Json code = app.call_ok("sync_recovery_code", {{"spaceId", "main"}});
  // Twelve groups with a dash and one without: 12 × 5 + 4 = 64 characters.
  EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("([0-9A-Z]{4}-){12}[0-9A-Z]{4}")));

  const struct {
    const char* command;
    Json args;
  } requests[] = {
      {"sync_pair_start", {{"spaceId", "main"}}},
      {"sync_device_admin", kAdminArgs},
      {"sync_roster_refresh", {{"spaceId", "main"}}},
      {"sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:7"}}},
  };
  // Takes the arguments by value, so the table keeps "main" for the later calls.
  auto with_space = [](Json args, const std::string& id) {
    args["spaceId"] = id;
    return args;
  };
  // One request at a time meets an unknown space, a vetoed one and a pending restart. The recovery
  // code needs only the stored configuration, so it still comes, and unchanged, while a restart is
  // pending.
  for (const auto& r : requests) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(app.call(r.command, with_space(r.args, "0ZZ")), "error: 未知空间:0ZZ");
    EXPECT_EQ(app.call(r.command, with_space(r.args, vetoed)), "error: 同一账户已被另一空间使用");
    app.set_restart_reason("装配未完");
    EXPECT_EQ(app.call(r.command, r.args), "error: 此空间的初始同步已完成,但需要重启青札完成装配:装配未完");
    EXPECT_EQ(app.call("sync_recovery_code", {{"spaceId", "main"}}), code.dump());
    // Cleared in each round, because the next request would otherwise get the restart text instead
    // of the one it is tested for.
    app.set_restart_reason(std::nullopt);
  }
  EXPECT_EQ(app.call("sync_recovery_code", {{"spaceId", "0ZZ"}}), "error: 未知空间:0ZZ");
  EXPECT_EQ(app.call("sync_set_server", {{"spaceId", "main"}, {"serverUrl", "http://x"}}),
            "error: 服务器地址应以 ws:// 或 wss:// 开头");
  EXPECT_THAT(app.call("sync_device_admin", {{"spaceId", "main"}, {"deviceId", "d"}, {"action", "Delete"}}),
              ::testing::HasSubstr("unknown variant `Delete`"));

  // The runtime has ended: nothing can be sent, a new address is stored.
  app.main_runtime()->control.close();
  for (const auto& r : requests) {
    EXPECT_EQ(app.call(r.command, r.args), "error: 同步任务未运行") << r.command;
  }
  // The command answered with an error, yet the address changed from port 9 to port 7: it is
  // stored before the notice to the runtime fails, and the next runtime will read it.
  EXPECT_EQ(rows_of(app).at("server_url"), "ws://127.0.0.1:7");
  EXPECT_EQ(app.call("sync_recovery_code", {{"spaceId", "main"}}), code.dump());
}

}  // namespace
}  // namespace quorvel::testing
