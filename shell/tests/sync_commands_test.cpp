// The account commands: "sync_create_account", "sync_pair_start" and
// "sync_pair_join" between two applications in test mode through the real
// relay, their refusals, and the check that one account serves one space.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "clock/ulid.h"
#include "db/open.h"
#include "setup/managed_state.h"
#include "shell_fixture.h"
#include "spaces/account_free.h"
#include "support/relay_process.h"
#include "sync/transport/config.h"
#include "sync/transport/run.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using app_lib::dispatch::Json;
namespace fs = std::filesystem;

// Waits until `done` holds, for at most 20 s.
template <class F>
bool soon(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::map<std::string, std::string> rows_of(ShellApp& app) {
  auto runtime = app.main_runtime();
  std::lock_guard lock(runtime->db->mutex);
  return must(sync::transport::meta_all(runtime->db->value));
}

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
  ASSERT_TRUE(soon([&] { return a.main_runtime()->status_copy().state == "online"; }));
  Json code = a.call_ok("sync_pair_start", {{"spaceId", "main"}});
  ASSERT_TRUE(code.is_string());
  EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("[0-9]{9}-[0-9A-Z]{4}-[0-9A-Z]{4}")));

  EXPECT_EQ(b.call("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", relay->url()}, {"code", code}}), "null");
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
  app.set_restart_reason(std::nullopt);
  EXPECT_EQ(rows_of(app), before);
}

TEST(SyncCommands, AnAccountServesOneSpaceOfThisComputer) {
  // Normal mode: every space file counts, running or not.
  ShellApp app;
  fs::create_directories(app.data_dir());
  const std::string second = clock::new_ulid();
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
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::nullopt, clock::new_ulid()), std::nullopt);
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::nullopt, account),
            "这个账户已被空间「" + second + "」使用——空间=账户,一空间一账户");
  EXPECT_EQ(app_lib::account_free_desktop(registry, std::string_view(second), account), std::nullopt);
  {
    std::lock_guard lock(registry.reserved.mutex);
    registry.reserved.accounts.insert(account);
  }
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

}  // namespace
}  // namespace quorvel::testing
