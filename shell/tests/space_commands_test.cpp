// The space commands that work in this version: the foreground space, the
// list of spaces, one space's sync status, renaming, device identities.
#include <gmock/gmock.h>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "clock/ulid.h"
#include "db/open.h"
#include "shell_fixture.h"
#include "support/test_space.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;
namespace fs = std::filesystem;

class SpaceCommands : public ::testing::Test {
 protected:
  // main, then two further spaces whose ids differ in the last character.
  void SetUp() override {
    fs::create_directories(app.data_dir());
    // A ULID has 26 characters, so 25 are kept and the last is chosen: third ends in 0 and sorts
    // before second, which ends in 1. As second is created first, a list in order of creation
    // would fail the order test.
    std::string base = clock::new_ulid().substr(0, 25);
    second = base + "1";
    third = base + "0";
    // notebook.sqlite3 is the file of the space whose id is "main"; the other files are named
    // after their ids.
    for (const std::string& id : {std::string("notebook"), second, third}) {
      // Opening creates the database, and the returned connection is a temporary that is gone
      // before the start.
      must(db::open((app.data_dir() / (id + ".sqlite3")).string()));
    }
    app.start(app.normal_paths());
  }

  ShellApp app;
  std::string second;
  std::string third;
};

TEST_F(SpaceCommands, ListsMainFirstThenByIdWithTheirStatus) {
  Json spaces = app.call_ok("list_spaces");
  // Each space's sync runtime writes its first status on its own task: a
  // space without account is then "off".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Only main is waited for, since its status alone is compared in full below.
  while (spaces[0]["status"]["state"] == "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    spaces = app.call_ok("list_spaces");
  }
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(spaces[0]["id"], "main");
  EXPECT_EQ(spaces[1]["id"], third);
  EXPECT_EQ(spaces[2]["id"], second);
  // Comparing the dumped text pins the order and presence of every member, so a new status field
  // has to be added here too.
  EXPECT_EQ(spaces[0].dump(),
            R"({"id":"main","name":null,"status":{"configured":false,"state":"off","account_id":null,)"
            R"("device_id":null,"server_url":null,"peers_online":0,"error":null,"frozen":[],)"
            R"("quarantined":[],"poison_breaker":null,"suspended":0,"skew":false,"clock_skew":false,)"
            R"("lan_warning":null,"lan_disabled":[],"lan_peers":0,"ops_notice":null,"roster":null},)"
            R"("alive":true})");
}

TEST_F(SpaceCommands, ForegroundSpaceChangesOnlyToARunningSpace) {
  EXPECT_EQ(app.call("get_foreground_space"), "\"main\"");
  EXPECT_EQ(app.call("set_foreground_space", {{"spaceId", "nope"}}), "error: 未知空间:nope");
  EXPECT_EQ(app.call("get_foreground_space"), "\"main\"");
  // A refused change leaves the foreground as it was and sends nothing.
  EXPECT_TRUE(app.shell.events_named("space-foreground").empty());

  // Choosing the space that is already in front is accepted and announced again, hence two equal
  // events below.
  EXPECT_EQ(app.call("set_foreground_space", {{"spaceId", second}}), "null");
  EXPECT_EQ(app.call("set_foreground_space", {{"spaceId", second}}), "null");
  EXPECT_EQ(app.call("get_foreground_space"), Json(second).dump());
  std::vector<SentEvent> expected(2, SentEvent{"*", "space-foreground", Json(second).dump()});
  EXPECT_EQ(app.shell.events_named("space-foreground"), expected);
}

TEST_F(SpaceCommands, RenameStoresTheTrimmedNameAndTellsBothWindows) {
  // Trimming leaves nothing of this name, so it is refused. The exact event list at the end shows
  // that the refusal told no window.
  EXPECT_EQ(app.call("rename_space", {{"spaceId", second}, {"name", "   "}}), "error: 空间名不能为空");
  EXPECT_EQ(app.call("rename_space", {{"spaceId", second}, {"name", "  家庭 "}}), "null");
  Json spaces = app.call_ok("list_spaces");
  // Index 2 is second, because third sorts before it.
  EXPECT_EQ(spaces[2]["name"], "家庭");
  std::string payload = Json{{"space", second}}.dump();
  // One event is addressed to each window by its label, unlike the single "*" event for a
  // foreground change.
  EXPECT_EQ(app.shell.events_named("space-name-changed"),
            (std::vector<SentEvent>{{"notebook", "space-name-changed", payload},
                                                        {"capture", "space-name-changed", payload}}));
}

TEST_F(SpaceCommands, DeviceIdentityNamesThisDeviceAndTheRoster) {
  Json identity = app.call_ok("device_identity", {{"spaceId", "main"}});
  std::string me = identity["this_device"];
  EXPECT_TRUE(clock::is_canonical_device_id(me));
  EXPECT_EQ(app.call("set_device_alias", {{"spaceId", "main"}, {"deviceId", me}, {"alias", " 书房 "}}),
            "null");
  identity = app.call_ok("device_identity", {{"spaceId", "main"}});
  // The alias comes back without its outer spaces, and this device is the only entry.
  EXPECT_EQ(identity["devices"].dump(), Json::array({{{"device_id", me}, {"alias", "书房"}}}).dump());
  // A missing alias clears it.
  EXPECT_EQ(app.call("set_device_alias", {{"spaceId", "main"}, {"deviceId", me}}), "null");
  identity = app.call_ok("device_identity", {{"spaceId", "main"}});
  // Clearing the alias keeps the device in the list, with null for its alias.
  EXPECT_EQ(identity["devices"][0]["alias"], nullptr);
}

TEST_F(SpaceCommands, UnknownSpaceIsRefusedWithTheSupervisorsText) {
  // All three commands get the same arguments, though only renaming needs the name, and must give
  // the same text.
  for (const char* command : {"sync_status", "device_identity", "rename_space"}) {
    EXPECT_EQ(app.call(command, {{"spaceId", "0ZZ"}, {"name", "x"}}), "error: 未知空间:0ZZ") << command;
  }
}

}  // namespace
}  // namespace quorvel::testing
