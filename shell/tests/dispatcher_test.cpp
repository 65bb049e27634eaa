// The command table and the dispatcher: exactly the application's
// commands, exact name matching, the argument rules, and task commands
// answering later while main-thread commands go on.
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "shell_fixture.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::CommandResult;
using app_lib::dispatch::Json;
using app_lib::dispatch::Runs;

// Pins the command table against lists kept by hand and tests how dispatch treats names, arguments
// and threads. A call is first matched by name, then its arguments are read, and only then does
// the body run, either before the call returns or later on another thread. In both cases the
// result comes through the reply callback. A command added to the application must be added here
// too, and to the second list if it runs off the main thread.
const std::set<std::string> kAllCommands = {
    "capture_note", "list_inbox", "list_processed", "list_ideas",
    "idea_stats", "locate_item", "list_archived", "search_notes",
    "delete_note", "archive_note", "restore_note", "purge_note",
    "purge_archived", "edit_note", "list_note_history", "promote_note_to_task",
    "revert_task_to_inbox", "list_topic_tree", "list_topics", "list_topics_full",
    "create_topic", "update_topic", "set_topic_color", "reorder_topic",
    "set_topic_kind", "delete_topic", "file_note_to_topic", "remove_note_topic",
    "merge_topics", "list_board_columns", "create_board_column", "rename_board_column",
    "reorder_board_column", "delete_board_column", "board_column_gate", "list_tasks",
    "list_archived_tasks", "update_task_status", "reorder_task", "reorder_task_visible",
    "archive_task", "restore_task", "purge_task", "purge_archived_tasks",
    "seal_task", "seal_done_tasks", "unseal_task", "list_sealed_tasks",
    "create_task", "rename_task", "set_task_due", "set_task_priority",
    "add_task_topic", "add_task_topic_by_title", "remove_task_topic", "add_item_image",
    "list_item_images", "get_item_image", "get_item_thumb", "put_item_thumb",
    "delete_item_image", "add_item_comment", "delete_item_comment", "list_item_comments",
    "item_comment_counts", "change_stamp", "set_foreground_space", "get_foreground_space", "list_spaces",
    "create_space", "reset_space", "rename_space", "device_identity",
    "set_device_alias", "move_item_to_space", "join_space", "join_space_cancel",
    "sync_status", "sync_create_account", "sync_pair_start", "sync_device_admin",
    "sync_roster_refresh", "sync_pair_join", "sync_set_server", "sync_recovery_code",
    "backup_status", "backup_begin_setup", "backup_confirm_setup", "backup_cancel_setup",
    "backup_set_dir", "backup_run", "backup_retry_cleanup", "backup_open_dir",
    "backup_list", "backup_verify", "backup_restore", "backup_auto_status",
    "backup_set_auto", "backup_reset_auto", "consume_deep_link", "get_hotkeys",
    "set_hotkey", "hotkey_conflicts", "wm_composited", "open_settings",
    "take_open_settings",
};

// The table test checks this list in both directions: a command named here must not run on the
// main thread, and one left out must run there.
const std::set<std::string> kOffMainThread = {"create_space", "reset_space", "move_item_to_space", "join_space", "sync_create_account", "sync_pair_start", "sync_device_admin", "sync_roster_refresh", "sync_pair_join", "sync_set_server", "backup_run", "backup_retry_cleanup", "backup_verify", "backup_restore"};

TEST(CommandTable, KnowsExactlyTheApplicationCommands) {
  std::set<std::string> registered;
  for (const auto& row : app_lib::dispatch::all_commands()) {
    registered.emplace(row.name);
    // The bounds are the lengths of the shortest and longest names, such as edit_note with 9 and
    // add_task_topic_by_title with 23. A new name outside them means changing the bound as well.
    EXPECT_GE(row.name.size(), 9u) << row.name;
    EXPECT_LE(row.name.size(), 23u) << row.name;
    EXPECT_EQ(row.runs != Runs::Main, kOffMainThread.count(std::string(row.name)) == 1) << row.name;
  }
  // The number of rows is checked besides the names because a set swallows duplicates: a command
  // registered twice would still give an equal set.
  EXPECT_EQ(app_lib::dispatch::all_commands().size(), 106u);
  EXPECT_EQ(registered, kAllCommands);
  EXPECT_EQ(kOffMainThread.size(), 14u);
}

// These four also belong to the fourteen commands off the main thread. The other ten run neither
// there nor in the pool, so moving one between the two kinds fails here while the test above still
// passes.
TEST(CommandTable, PoolCommandsAreTheFourBackupFileJobs) {
  std::set<std::string> pool;
  for (const auto& row : app_lib::dispatch::all_commands()) {
    if (row.runs == Runs::Pool) pool.emplace(row.name);
  }
  EXPECT_EQ(pool, (std::set<std::string>{"backup_run", "backup_retry_cleanup", "backup_verify",
                                         "backup_restore"}));
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { app.start(app.test_mode_paths()); }
  ShellApp app;
};

// The names differ from a real one by case, by a trailing blank, by being empty and by being only
// a prefix. For each, dispatch returns false and never calls the reply, so a caller has to answer
// for itself; unknown_command_text supplies the sentence.
TEST_F(DispatcherTest, NamesMatchExactlyOrNotAtAll) {
  for (std::string_view name : {"Capture_note", "capture_note ", "", "capture"}) {
    bool answered = false;
    bool handled = app_lib::dispatch::dispatch(app.app, name, Json::object(),
                                               [&](CommandResult) { answered = true; });
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_EQ(app_lib::dispatch::unknown_command_text("Capture_note"), "Command Capture_note not found");
}

// One call and its expected outcome. The arguments are kept as JSON text and parsed just before
// the call, so a case can also pass something that is not an object, such as a list.
struct ArgCase {
  const char* what;
  const char* command;
  const char* args;    // JSON
  const char* expect;  // the error text, or "" when the body must be reached
};

// Bodies reached with these arguments answer something other than an
// argument error (a result, or the body's own refusal).
const ArgCase kArgCases[] = {
    {"missing required text", "add_item_comment", R"({"spaceId":"main","content":"x"})",
     "invalid args `itemId` for command `add_item_comment`: command add_item_comment missing "
     "required key itemId"},
    {"null for a required text", "add_item_comment", R"({"spaceId":"main","itemId":"x","content":null})",
     "invalid args `content` for command `add_item_comment`: invalid type: null, expected a string"},
    {"number for a text", "rename_space", R"({"spaceId":"main","name":5})",
     "invalid args `name` for command `rename_space`: invalid type: integer `5`, expected a string"},
    {"first of two missing keys is named", "reorder_task", R"({"spaceId":"main"})",
     "invalid args `id` for command `reorder_task`: command reorder_task missing required key id"},
    {"fraction for a whole number", "create_task", R"({"spaceId":"main","title":"t","priority":1.5})",
     "invalid args `priority` for command `create_task`: invalid type: floating point `1.5`, "
     "expected i64"},
    {"text for a list", "merge_topics", R"({"spaceId":"main","sourceIds":"a","targetId":"b"})",
     "invalid args `sourceIds` for command `merge_topics`: invalid type: string \"a\", expected a "
     "sequence of strings"},
    {"list with a number", "merge_topics", R"({"spaceId":"main","sourceIds":["a",1],"targetId":"b"})",
     "invalid args `sourceIds` for command `merge_topics`: invalid type: integer `1`, expected a "
     "string"},
    {"unknown device action", "sync_device_admin",
     R"({"spaceId":"main","deviceId":"d","action":"Delete"})",
     "invalid args `action` for command `sync_device_admin`: unknown variant `Delete`, expected one "
     "of `Remove`, `GrantAdmin`, `RevokeAdmin`"},
    {"device action in lower case", "sync_device_admin",
     R"({"spaceId":"main","deviceId":"d","action":"remove"})",
     "invalid args `action` for command `sync_device_admin`: unknown variant `remove`, expected one "
     "of `Remove`, `GrantAdmin`, `RevokeAdmin`"},
    {"device action as an object of two names", "sync_device_admin",
     R"({"spaceId":"main","deviceId":"d","action":{"GrantAdmin":null,"Remove":null}})",
     "invalid args `action` for command `sync_device_admin`: invalid type: map, expected one "
     "of `Remove`, `GrantAdmin`, `RevokeAdmin`"},
    {"cursor of one element", "list_item_comments", R"({"spaceId":"main","itemId":"x","cursor":["a"]})",
     "invalid args `cursor` for command `list_item_comments`: invalid type: sequence, expected a pair "
     "of strings (created_at, id)"},
    {"text for a boolean", "backup_set_auto", R"({"enabled":"yes"})",
     "invalid args `enabled` for command `backup_set_auto`: invalid type: string \"yes\", expected a "
     "boolean"},
    {"arguments that are not an object", "capture_note", R"(["main","x"])",
     "invalid args `spaceId` for command `capture_note`: command capture_note expected a value for "
     "key spaceId but the call carried no JSON argument object"},
    {"null for an optional text reaches the body", "set_task_due",
     R"({"spaceId":"main","id":"x","dueOn":null})", ""},
    {"whole number reaches the body", "create_task", R"({"spaceId":"main","title":"t","priority":2})", ""},
    {"empty text reaches the body", "add_item_comment", R"({"spaceId":"main","itemId":"x","content":"  "})",
     ""},
    {"extra keys are ignored", "get_foreground_space", R"({"spaceId":"main","junk":[1,2]})", ""},
    {"no keyed arguments accept anything", "list_spaces", R"([1,2,3])", ""},
    {"cursor pair reaches the body", "list_item_comments",
     R"({"spaceId":"main","itemId":"x","cursor":["2026-01-01T00:00:00.000Z","y"]})", ""},
    {"task command reports its argument error through the reply", "create_space", R"({"name":null})",
     "invalid args `name` for command `create_space`: invalid type: null, expected a string"},
};

TEST_F(DispatcherTest, ArgumentRules) {
  for (const ArgCase& c : kArgCases) {
    std::string answer = app.call(c.command, Json::parse(c.args));
    // Error texts are compared whole, behind the prefix that app.call puts before a refusal, so
    // the named key, the command and the wording are all fixed.
    if (*c.expect != '\0') {
      EXPECT_EQ(answer, std::string("error: ") + c.expect) << c.what;
    } else {
      // Only the absence of an argument error is required. The ids in these cases, such as x, need
      // not exist, since a refusal from the body proves just as well that the arguments were
      // accepted.
      EXPECT_EQ(answer.find("invalid args"), std::string::npos) << c.what << ": " << answer;
    }
  }
}

// Shows that dispatch returns before a task command has answered, and that a main-thread command
// is answered in the meantime. The order matters: block the workers, dispatch, see no answer, run
// the other command, and only then release.
TEST_F(DispatcherTest, TaskCommandAnswersLaterWhileMainCommandsRun) {
  // Hold every worker of the run time, so the task can't have run yet.
  std::promise<void> release;
  // A shared future lets both blocked jobs wait for the one release. If an assertion leaves the
  // test early, destroying the promise makes the future ready as well, so the workers aren't held
  // for good.
  std::shared_future<void> released = release.get_future().share();
  // One blocking job for each worker. If the run time got more threads, this number would have to
  // grow with it, or a free worker could run the task early.
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(app.runtime.async, [released] { released.wait(); });
  }
  std::promise<CommandResult> task_answer;
  // True means only that the command was found and taken on. The reply comes later from another
  // thread and writes to task_answer by reference, so the test must not finish before it has
  // arrived.
  bool handled = app_lib::dispatch::dispatch(app.app, "create_space", Json{{"name", "家庭"}},
                                             [&](CommandResult r) { task_answer.set_value(std::move(r)); });
  ASSERT_TRUE(handled);
  auto pending = task_answer.get_future();
  // A timeout is the expected outcome here. A slow machine can't break this check, because the
  // task has no worker to run on until the release.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // Answered while both workers are still blocked, so this command can't depend on them.
  EXPECT_EQ(app.call("get_foreground_space"), "\"main\"");

  release.set_value();
  // The ten seconds are only an upper bound that keeps a lost reply from hanging the test; the
  // wait ends as soon as the answer is there.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The command's own outcome here is a refusal. What counts is that it arrives through the reply
  // after the release, so no space has to be created for this test.
  EXPECT_FALSE(pending.get().ok());
}

}  // namespace
}  // namespace quorvel::testing
