// The board's three lists ("list_tasks", "list_archived_tasks",
// "list_sealed_tasks") asked with the token of the list the caller holds:
// after every kind of change, each held list merged with its answer is
// exactly the whole list, and the lists a change did not touch answer
// "unchanged"; a token that is not the latest one answered for the space's
// list gets the whole list; switching the foreground space drops the other
// spaces' lists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <functional>

#include "change_site.h"
#include "held_list.h"
#include "idea_topic_fixture.h"
#include "setup/managed_state.h"

namespace quorvel::testing {
namespace {

const std::array<const char*, 3> LISTS = {"list_tasks", "list_archived_tasks", "list_sealed_tasks"};

// The three lists as a page holds them.
struct Board {
  std::array<Held, 3> lists = {Held{LISTS[0], "tasks"}, Held{LISTS[1], "tasks"},
                               Held{LISTS[2], "tasks"}};

  std::array<std::string, 3> read(ShellApp& app, const std::string& space) {
    std::array<std::string, 3> kinds;
    for (size_t at = 0; at < lists.size(); ++at) kinds[at] = lists[at].read(app, space);
    return kinds;
  }
};

class TaskListDelta : public ::testing::Test {
 public:
  void SetUp() override {
    app.start(app.test_mode_paths());
    seed_notebook(app);
  }

  Json whole(const char* command) { return app.call_ok(command, in_main()); }

  ShellApp app;
};

// Writes through a connection of its own to the space's file (another
// process on the same data): no op of this space's log tells it.
void write_elsewhere(ShellApp& on, const std::string& sql) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(on.main_runtime()->db_path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  char* error = nullptr;
  int rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &error);
  std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(other);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

constexpr const char* U = "unchanged";  // as short names, for the table
constexpr const char* D = "delta";

struct TaskChange {
  const char* name;
  std::function<void(ShellApp& on)> apply;
  std::array<const char*, 3> kinds;  // of the live cards, the trash, the sealed book
  // How many of the three answers were made from the changes the op log
  // names (the others read their list whole: a change the log cannot tell
  // by card).
  size_t from_changes;
  // Made past the op log, so only on this device.
  bool local_only = false;
};

// Every change, made on this device and then on another one, leaves each
// held list merged with its answer equal to the whole list.
TEST_F(TaskListDelta, EachHeldListMergedWithItsAnswerIsTheWholeList) {
  auto call = [](ShellApp& on, const char* command, Json args) { return on.call_ok(command, in_main(std::move(args))); };
  std::string born;  // the task the latest "a new task" made
  const std::vector<TaskChange> changes = {
      {"nothing changed", [](ShellApp&) {}, {U, U, U}, 3},
      {"a new task",
       [&](ShellApp& on) { born = call(on, "create_task", {{"title", "新任务"}}).get<std::string>(); }, {D, U, U}, 3},
      {"a title edit", [&](ShellApp& on) { call(on, "rename_task", {{"id", "TK1"}, {"title", "写周报"}}); },
       {D, U, U}, 3},
      {"a status move", [&](ShellApp& on) { call(on, "update_task_status", {{"id", "TK3"}, {"to", "done"}}); },
       {D, U, U}, 3},
      {"a reorder into another column",
       [&](ShellApp& on) {
         call(on, "reorder_task",
              {{"id", "TK1"}, {"fromStatus", "todo"}, {"toStatus", "done"}, {"baseTargetIds", {"TK3"}},
               {"orderedIds", {"TK1", "TK3"}}});
       },
       {D, U, U}, 3},
      {"a task sealed", [&](ShellApp& on) { call(on, "seal_task", {{"id", "TK3"}}); }, {D, U, D}, 3},
      {"a task to the trash", [&](ShellApp& on) { call(on, "archive_task", {{"id", "TK1"}}); }, {D, D, U}, 3},
      {"the task back from the trash", [&](ShellApp& on) { call(on, "restore_task", {{"id", "TK1"}}); },
       {D, D, U}, 3},
      {"a comment on a card (the lists carry no comments)",
       [&](ShellApp& on) { call(on, "add_item_comment", {{"itemId", born}, {"content", "评一句"}}); },
       {U, U, U}, 3},
      {"an idea made a task", [&](ShellApp& on) { call(on, "promote_note_to_task", {{"id", "IN1"}, {"title", "买"}}); },
       {D, U, U}, 3},
      {"a topic renamed under a card",
       [&](ShellApp& on) { call(on, "update_topic", {{"id", "TBOARD"}, {"title", "看板二"}}); }, {D, U, U}, 0},
      {"a write of another connection to the file",
       [](ShellApp& on) { write_elsewhere(on, "UPDATE items SET content = '别处改的' WHERE id = 'TK2'"); },
       {U, D, U}, 0, true},
  };
  at_each_site([&](ShellApp& local, ChangeSite& site) {
    auto& memory = local.app.state->task_lists;
    Board board;
    ASSERT_EQ(board.read(local, "main"), (std::array<std::string, 3>{"whole", "whole", "whole"}));
    for (const TaskChange& change : changes) {
      if (site.remote() && change.local_only) continue;
      SCOPED_TRACE(change.name);
      change.apply(site.writer());
      site.deliver();
      size_t from_changes = memory.answers_from_changes_for_tests();
      std::array<std::string, 3> kinds = board.read(local, "main");
      EXPECT_EQ(memory.answers_from_changes_for_tests() - from_changes, change.from_changes);
      for (size_t at = 0; at < LISTS.size(); ++at) {
        SCOPED_TRACE(LISTS[at]);
        EXPECT_EQ(kinds[at], change.kinds[at]);
        EXPECT_EQ(board.lists[at].list, local.call_ok(LISTS[at], in_main()));
      }
    }
  });
}

TEST_F(TaskListDelta, ATokenThatIsNotTheLatestGetsTheWholeList) {
  ShellApp restarted;  // another process's memory: its counter is where ours is
  restarted.start(restarted.test_mode_paths());
  for (const char* command : LISTS) {
    SCOPED_TRACE(command);
    Held first{command, "tasks"};
    first.read(app, "main");
    Held second{command, "tasks"};
    second.read(app, "main");  // answered after `first`: its token is the latest
    Held before_restart{command, "tasks"};
    before_restart.read(restarted, "main");
    before_restart.read(restarted, "main");
    Held other_list{command == LISTS[0] ? LISTS[1] : LISTS[0], "tasks"};
    other_list.read(app, "main");
    for (const auto& [name, token] : std::vector<std::pair<const char*, std::string>>{
             {"a token from before a restart", before_restart.token},
             {"an older token of this list", first.token},
             {"the latest token of another list", other_list.token},
             {"a token never answered", "not-a-token"}}) {
      SCOPED_TRACE(name);
      Held held{command, "tasks"};
      held.token = token;
      ASSERT_EQ(held.read(app, "main"), "whole");
      EXPECT_EQ(held.list, whole(command));
    }
  }
}

TEST(TaskListDeltaSpaces, ListsAreKeptPerSpaceAndASwitchDropsTheOthers) {
  ShellApp app;
  std::string other = start_with_two_spaces(app);
  app.call_ok("create_task", {{"spaceId", "main"}, {"title", "主空间的"}});
  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", other}}), "null");
  app.call_ok("create_task", {{"spaceId", other}, {"title", "另一个空间的"}});
  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", "main"}}), "null");

  Board main_board;
  Board other_board;
  const std::array<std::string, 3> whole = {"whole", "whole", "whole"};
  const std::array<std::string, 3> unchanged = {U, U, U};
  ASSERT_EQ(main_board.read(app, "main"), whole);
  ASSERT_EQ(other_board.read(app, other), whole);
  // Each space answers against its own lists.
  EXPECT_EQ(main_board.read(app, "main"), unchanged);
  EXPECT_EQ(other_board.read(app, other), unchanged);
  EXPECT_EQ(other_board.lists[0].list, app.call_ok("list_tasks", {{"spaceId", other}}));

  // One space's token means nothing to another.
  Held crossed{"list_tasks", "tasks"};
  crossed.token = main_board.lists[0].token;
  EXPECT_EQ(crossed.read(app, other), "whole");
  EXPECT_EQ(crossed.list, app.call_ok("list_tasks", {{"spaceId", other}}));

  auto& memory = app.app.state->task_lists;
  EXPECT_EQ(memory.kept_for_tests(), 6u);
  ASSERT_EQ(app.call("set_foreground_space", {{"spaceId", other}}), "null");
  EXPECT_EQ(memory.kept_for_tests(), 3u);
  EXPECT_EQ(main_board.read(app, "main"), whole);
  EXPECT_EQ(main_board.lists[0].list, app.call_ok("list_tasks", {{"spaceId", "main"}}));
}

}  // namespace
}  // namespace quorvel::testing
