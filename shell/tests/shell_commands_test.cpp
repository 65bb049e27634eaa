// The shell's own commands and the backup status that the settings read.
#include <gtest/gtest.h>

#include "shell_fixture.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

class ShellCommands : public ::testing::Test {
 protected:
  // Each test gets a freshly started application with the main space alone, so no request or event
  // is left from another test.
  void SetUp() override { app.start(app.test_mode_paths()); }
  ShellApp app;
};

TEST_F(ShellCommands, SettingsRequestIsTakenOnce) {
  EXPECT_EQ(app.call("take_open_settings"), "false");
  EXPECT_EQ(app.call("open_settings"), "null");
  EXPECT_EQ(app.call("open_settings"), "null");
  // Two requests before the take leave one pending flag, not a count, so the next take is false.
  // The notebook is still shown and the event still sent for each request.
  EXPECT_EQ(app.call("take_open_settings"), "true");
  EXPECT_EQ(app.call("take_open_settings"), "false");
  EXPECT_EQ(app.shell.shown(), (std::vector<std::string>{"notebook", "notebook"}));
  EXPECT_EQ(app.shell.events_named("open-settings"), (std::vector<SentEvent>{{"*", "open-settings", "null"},
                                                        {"*", "open-settings", "null"}}));
}

TEST_F(ShellCommands, CompositorAndHotkeyConflictsComeFromTheShell) {
  // The unneeded argument is not refused; false is the fixed answer of RecordingShell's port.
  EXPECT_EQ(app.call("wm_composited", {{"any", 1}}), "false");
  EXPECT_EQ(app.call("hotkey_conflicts"), "[]");
  // Written straight into the application, without registering a hotkey; the command returns the
  // list in this order.
  app.app.hotkey_conflicts.set({"Cmd+Alt+N", "Cmd+Alt+M"});
  EXPECT_EQ(app.call("hotkey_conflicts"), R"(["Cmd+Alt+N","Cmd+Alt+M"])");
}

TEST_F(ShellCommands, BackupStatusOfAFreshMachine) {
  Json status = app.call_ok("backup_status");
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["dir"], app.dir.file("test.sqlite3.backups").string());
  EXPECT_EQ(status["busy"], nullptr);
  EXPECT_EQ(status["problem"], nullptr);
  EXPECT_EQ(status["awaiting_ceremony"], false);
  // Cancelling with no set-up under way is no error.
  EXPECT_EQ(app.call("backup_cancel_setup"), "null");
  Json auto_status = app.call_ok("backup_auto_status");
  std::vector<std::string> keys;
  // Collects the keys in the answer's own order, so the comparison pins order as well as names.
  for (const auto& [key, value] : auto_status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "every_minutes", "keep", "last_success_at",
                                            "last_result", "problem", "pending_notice", "released",
                                            "retry"}));
}

}  // namespace
}  // namespace quorvel::testing
