// The board column commands through the command table: one script over one
// space whose every answer is pinned as text, and the gate as the commands
// meet it: a sync configuration being changed, a space of an account whose
// peers are or are not ready, the latch, and a space waiting for a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/audits.h"
#include "board/gate/gate.h"
#include "board_script.h"
#include "setup/managed_state.h"
#include "sync/transport/common/config.h"

namespace quorvel::testing {
namespace {

using app_lib::dispatch::Json;

// join_account stores this as the account_id, and the latch text is expected to end with it.
constexpr char kAccount[] = "01HACC0000000000000000000A";
constexpr char kPeer[] = "01HPEER00000000000000000AA";

// A column as listed.
std::string column(const std::string& id, const std::string& title, const std::string& kind,
                   bool system, bool overridden, bool deleted, int live_items, bool deletable) {
  // std::to_string would print a bool as 1 or 0, while the answers hold the JSON words true and
  // false.
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  // The result is compared as text with a dumped answer, so the order of the keys and the absence
  // of blanks matter. Values go in unescaped, so a title passed here must need no JSON escaping.
  return R"({"id":")" + id + R"(","title":")" + title + R"(","kind":")" + kind +
         R"(","system":)" + flag(system) + R"(,"title_overridden":)" + flag(overridden) +
         R"(,"deleted":)" + flag(deleted) + R"(,"live_items":)" + std::to_string(live_items) +
         R"(,"deletable":)" + flag(deletable) + "}";
}

const std::string kAllowed = R"({"can_manage":true,"reason":null,"blocked_by":null})";
const std::string kInTransition =
    R"({"can_manage":false,"reason":"正在改同步配置(创号 / 加入账户 / 恢复备份),这一步稍后再试","blocked_by":"config_transition"})";
const std::string kPeersNotReady =
    R"({"can_manage":false,"reason":"这个空间已加入账户,自定义看板列要等账户里全部设备都升到支持它的版本才能用","blocked_by":"peers"})";
// The same sentence as the reason in kInTransition: what the gate reports beforehand is what a
// refused command then answers, with "error: " in front.
const std::string kTransitionRefusal =
    "error: 正在改同步配置(创号 / 加入账户 / 恢复备份),这一步稍后再试";
const std::string kPeersRefusal =
    "error: 这个空间已加入账户,自定义看板列要等账户里全部设备都升到支持它的版本才能用";

// The fixture is built anew for each test, so every test starts with its own application and with
// no names kept from an earlier script.
class ColumnCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.start(app.test_mode_paths()); }

  // Used to begin a configuration transition, whose returned object the test holds for as long as
  // the change should last.
  sync::supervisor::SpaceSupervisor& supervisor() { return *app.app.state->spaces->supervisor; }

  // The four rows of a complete sync configuration, as a join leaves them.
  void join_account() {
    auto runtime = app.main_runtime();
    // The runtime's first pass must be over (it then waits, "off", for a
    // configuration notice): a first pass that found these rows would start
    // a session and write the space beside the commands under test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runtime->status_copy().state.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // If the wait above ran into its deadline, the state is still empty and this check fails,
    // returning before any row is written.
    ASSERT_EQ(runtime->status_copy().state, "off");
    auto locks = runtime->write_locks();
    const std::string key(64, 'a');
    // The four rows are written under one hold of the write locks. An account_id on its own is a
    // damaged configuration to the gate, as the partial configuration test below shows.
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"account_id", kAccount}, {"k_acc", key},
          {"device_key", key}, {"server_url", "wss://relay.example/ws"}}) {
      must_ok(sync::transport::meta_put(locks.conn, name, value));
    }
  }

  // The runtime learns the account's roster (this device and one peer) and
  // the peer's hello, with or without board columns.
  void peer_says_hello(bool with_columns) {
    auto runtime = app.main_runtime();
    std::string me;
    {
      auto lock = runtime->read_lock();
      // Every space is expected to have a device_id already, so the row is read without a
      // fallback. The read lock ends with its block, before the status mutex is taken.
      me = must(sync::transport::meta_get(lock.conn, "device_id")).value();
    }
    {
      // The status is shared with the runtime, so device id and roster are set together under its
      // mutex, which is released before the hello is recorded.
      std::lock_guard lock(runtime->status->mutex);
      runtime->status->value.device_id = me;
      runtime->status->value.roster =
          std::vector<sync_proto::RosterEntry>{{.device = me, .admin = true}, {.device = kPeer}};
    }
    // Without columns the peer still says hello, but with an empty list. The gate then answers
    // "peers"; a later call that names the capability is enough to open it.
    std::vector<std::string> capabilities;
    if (with_columns) capabilities.emplace_back(sync::engine::BOARD_COLUMNS_V1);
    runtime->caps->record_hello(kPeer, capabilities);
  }

  // Reads the stored latch straight from the space's database, not through a command, so looking
  // at it cannot change it. An absent row gives nullopt.
  std::optional<std::string> latch() {
    auto runtime = app.main_runtime();
    auto lock = runtime->read_lock();
    return must(sync::transport::meta_get(lock.conn, board::gate::LATCH_KEY));
  }

  // Must stay declared before script, which is constructed with a reference to it; members are
  // built in this order and destroyed in reverse.
  ShellApp app;
  BoardScript script{app};
};

TEST_F(ColumnCommands, ColumnsFromTheSeedsToADeletedCustomColumn) {
  const std::string seeds_fresh =
      "[" + column("inbox", "未归类", "idea", true, false, false, 0, false) + "," +
      column("filed", "已归类", "idea", true, false, false, 0, false) + "," +
      column("todo", "待办", "task", false, false, false, 0, false) + "," +
      column("doing", "进行中", "task", false, false, false, 0, true) + "," +
      column("confirming", "待确认", "task", false, false, false, 0, true) + "," +
      column("done", "已完成", "task", false, false, false, 0, false) + "]";
  const ScriptStep steps[] = {
      {"list_board_columns", {}, seeds_fresh},
      {"board_column_gate", {}, kAllowed},
      // Created last on the board, title trimmed.
      {"create_board_column", {{"title", "  评审 "}}, R"("$review")", "review"},
      {"create_board_column", {{"title", " \t　"}}, "error: 列名不能为空"},
      {"create_board_column", {{"title", std::string(204801, 'x')}},
       "error: 内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"list_board_columns", {},
       seeds_fresh.substr(0, seeds_fresh.size() - 1) + "," +
           column("$review", "评审", "task", false, true, false, 0, true) + "]"},
      // Renaming.
      {"rename_board_column", {{"id", "todo"}, {"title", " 要做 "}}, "null"},
      {"rename_board_column", {{"id", "todo"}, {"title", " "}}, "error: 列名不能为空"},
      {"rename_board_column", {{"id", "inbox"}, {"title", "收件箱"}},
       "error: 「inbox」是系统列(灵感),不可改名"},
      {"rename_board_column", {{"id", "nope"}, {"title", "x"}}, "error: 列不存在:nope"},
      // Reordering between neighbours, or to an open end.
      {"reorder_board_column", {{"id", "$review"}, {"prevId", "filed"}, {"nextId", "todo"}}, "null"},
      {"reorder_board_column", {{"id", "$review"}, {"prevId", "nope"}},
       "error: 前一个的列已不存在,已忽略本次排序,请重试"},
      {"reorder_board_column", {{"id", "$review"}, {"nextId", "nope"}},
       "error: 后一个的列已不存在,已忽略本次排序,请重试"},
      {"reorder_board_column", {{"id", "filed"}}, "error: 「filed」是系统列(灵感),不可排序"},
      {"reorder_board_column", {{"id", "nope"}}, "error: 列不存在:nope"},
      {"reorder_board_column", {{"id", "$review"}, {"prevId", "done"}, {"nextId", "inbox"}},
       R"(error: 排序键无中间可插:要求 a < b,收到 a="a5" b="a0")"},
      // Deleting: only an empty column that may go; trashed cards don't count.
      {"create_task", {{"title", "审稿"}}, R"("$card")", "card"},
      {"update_task_status", {{"id", "$card"}, {"to", "$review"}}, "null"},
      {"delete_board_column", {{"id", "$review"}}, "error: 该列还有 1 个未归档条目,请先移走再删除"},
      {"delete_board_column", {{"id", "todo"}},
       "error: 这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名"},
      {"delete_board_column", {{"id", "done"}},
       "error: 这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名"},
      {"delete_board_column", {{"id", "inbox"}}, "error: 「inbox」是系统列(灵感),不可删除"},
      {"delete_board_column", {{"id", "nope"}}, "error: 列不存在:nope"},
      {"archive_task", {{"id", "$card"}}, "null"},
      {"delete_board_column", {{"id", "$review"}}, "null"},
      {"delete_board_column", {{"id", "$review"}}, "error: 这一列已经删除了:$review"},
      {"rename_board_column", {{"id", "$review"}, {"title", "x"}},
       "error: 这一列已删除,不可改名(已删的列是只读的)"},
      {"reorder_board_column", {{"id", "$review"}}, "error: 这一列已删除,不可排序(已删的列是只读的)"},
      {"update_task_status", {{"id", "$card"}, {"to", "$review"}},
       "error: 任务不存在或已归档: $card"},
      // A seed back under its built-in title is no longer overridden.
      {"list_board_columns", {},
       "[" + column("inbox", "未归类", "idea", true, false, false, 0, false) + "," +
           column("filed", "已归类", "idea", true, false, false, 0, false) + "," +
           column("$review", "评审", "task", false, true, true, 0, true) + "," +
           column("todo", "要做", "task", false, true, false, 0, false) + "," +
           column("doing", "进行中", "task", false, false, false, 0, true) + "," +
           column("confirming", "待确认", "task", false, false, false, 0, true) + "," +
           column("done", "已完成", "task", false, false, false, 0, false) + "]"},
      {"rename_board_column", {{"id", "todo"}, {"title", "待办"}}, "null"},
      {"list_board_columns", {},
       "[" + column("inbox", "未归类", "idea", true, false, false, 0, false) + "," +
           column("filed", "已归类", "idea", true, false, false, 0, false) + "," +
           column("$review", "评审", "task", false, true, true, 0, true) + "," +
           column("todo", "待办", "task", false, false, false, 0, false) + "," +
           column("doing", "进行中", "task", false, false, false, 0, true) + "," +
           column("confirming", "待确认", "task", false, false, false, 0, true) + "," +
           column("done", "已完成", "task", false, false, false, 0, false) + "]"},
      {"list_board_columns", {{"spaceId", "nope"}}, "error: 未知空间:nope"},
      {"board_column_gate", {{"spaceId", "nope"}}, "error: 未知空间:nope"},
      {"create_board_column", {{"spaceId", "nope"}, {"title", "x"}}, "error: 未知空间:nope"},
  };
  script.run(steps);
}

// A title holding U+0000 is stored whole, and the column, deleted or not,
// keeps agreeing with its log (the audits guard initial sync and compaction).
// The list is a count over every item of each column: it is answered
// again unread while the op log names no item since, and read again after
// anything else, always equal to the list read afresh.
TEST_F(ColumnCommands, TheListIsAnsweredUnreadWhileTheLogNamesNoItem) {
  std::string card = app.call_ok("create_task", {{"spaceId", "main"}, {"title", "一张卡"}, {"topicId", nullptr}})
                         .get<std::string>();
  std::string topic = app.call_ok("create_topic", {{"spaceId", "main"}, {"title", "话题"}}).get<std::string>();
  // kept tells whether the list call after apply must be answered from memory: true expects the
  // counter to rise by exactly 1, false expects it not to move.
  struct Case {
    const char* name;
    std::function<void()> apply;
    bool kept;
  };
  // The cases run in order on one space, each on what the earlier ones left. Making a column
  // touches no card, yet it must cause a new read, since the list itself has changed.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, true},
      {"a topic renamed", [&] { app.call_ok("update_topic", {{"spaceId", "main"}, {"id", topic}, {"title", "新名"}}); },
       true},
      {"a comment on a card",
       [&] { app.call_ok("add_item_comment", {{"spaceId", "main"}, {"itemId", card}, {"content", "评一句"}}); }, true},
      {"a card moved",
       [&] { app.call_ok("update_task_status", {{"spaceId", "main"}, {"id", card}, {"to", "doing"}}); }, false},
      {"a new card", [&] { app.call_ok("create_task", {{"spaceId", "main"}, {"title", "又一张"}, {"topicId", nullptr}}); },
       false},
      {"a column made", [&] { app.call_ok("create_board_column", {{"spaceId", "main"}, {"title", "新列"}}); }, false},
      {"a write of another connection to the file",
       [&] {
         // This write goes around the commands, through a second connection to the same file, so
         // no command reports it; the list must notice it all the same. The connection closes when
         // the lambda returns, before the list is asked for.
         db::Connection other = must(db::Connection::open(app.main_runtime()->db_path.string()));
         must_ok(other.exec("UPDATE items SET archived_at = '2026-09-01T00:00:00.000Z' WHERE id = '" + card + "'"));
       },
       false},
  };
  auto& memory = app.app.state->board_columns;
  // Fills the memory once, so that the first case, where nothing changed, already has an answer to
  // be kept.
  app.call_ok("list_board_columns", {{"spaceId", "main"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply();
    // Read after apply, so that the difference below counts the one list call only and nothing the
    // change itself did.
    size_t kept = memory.answers_kept_for_tests();
    Json answer = app.call_ok("list_board_columns", {{"spaceId", "main"}});
    EXPECT_EQ(memory.answers_kept_for_tests() - kept, c.kept ? 1u : 0u);
    // Naming a space that does not exist drops the answer held for main, which forces the next
    // call to read. That call also leaves a fresh answer behind for the next case to start from.
    memory.keep_only("no such space");
    EXPECT_EQ(answer, app.call_ok("list_board_columns", {{"spaceId", "main"}})) << "the list read afresh";
  }
}

TEST_F(ColumnCommands, ATitleHoldingANulKeepsTheBoardAuditsPassing) {
  // The length is given because a plain C string would end at the NUL: two characters of three
  // bytes each, the NUL and "z" make 8 bytes, of which only the first 6 would remain.
  const std::string title("笔记\0z", 8);
  const std::string id = app.call_ok("create_board_column", {{"spaceId", "main"}, {"title", title}});
  Json listed = app.call_ok("list_board_columns", {{"spaceId", "main"}});
  EXPECT_EQ(listed.back()["title"], title);
  // Returns the audit's own message on failure, so a failed comparison prints the reason. The read
  // lock is taken per call and gone on return, before the delete command has to write.
  auto audit = [&] {
    auto runtime = app.main_runtime();
    auto lock = runtime->read_lock();
    Status audited = board::audit_board_column_semantics(lock.conn, "", "本库");
    return audited.ok() ? std::string("passed") : audited.error().message;
  };
  EXPECT_EQ(audit(), "passed");
  // The audit runs again after this because a deleted column keeps its row, and that row must
  // agree with the log as well.
  EXPECT_EQ(app.call("delete_board_column", {{"spaceId", "main"}, {"id", id}}), "null");
  EXPECT_EQ(audit(), "passed");
}

TEST_F(ColumnCommands, AConfigurationChangeHoldsColumnChangesAndCustomMovesOnly) {
  const ScriptStep before[] = {
      {"create_board_column", {{"title", "评审"}}, R"("$review")", "review"},
      {"create_task", {{"title", "卡"}}, R"("$card")", "card"},
  };
  // The column has to exist before the transition begins, since creating one is among the changes
  // held back during it.
  script.run(before);
  {
    // The transition lasts as long as this object, so the end of the block is what lets the steps
    // after it through.
    auto transition = supervisor().begin_config_transition();
    const ScriptStep held[] = {
        {"board_column_gate", {}, kInTransition},
        {"create_board_column", {{"title", "新列"}}, kTransitionRefusal},
        {"rename_board_column", {{"id", "$review"}, {"title", "复核"}}, kTransitionRefusal},
        {"reorder_board_column", {{"id", "$review"}}, kTransitionRefusal},
        {"delete_board_column", {{"id", "$review"}}, kTransitionRefusal},
        {"update_task_status", {{"id", "$card"}, {"to", "$review"}}, kTransitionRefusal},
        {"reorder_task",
         {{"id", "$card"}, {"fromStatus", "todo"}, {"toStatus", "$review"},
          {"baseTargetIds", Json::array()}, {"orderedIds", {"$card"}}},
         kTransitionRefusal},
        {"reorder_task_visible",
         {{"id", "$card"}, {"fromStatus", "todo"}, {"toStatus", "$review"},
          {"baseVisibleIds", Json::array()}, {"visibleAfter", {"$card"}}},
         kTransitionRefusal},
        // Seed columns are never gated.
        {"update_task_status", {{"id", "$card"}, {"to", "doing"}}, "null"},
    };
    script.run(held);
  }
  const ScriptStep after[] = {
      {"board_column_gate", {}, kAllowed},
      {"update_task_status", {{"id", "$card"}, {"to", "$review"}}, "null"},
      {"rename_board_column", {{"id", "$review"}, {"title", "复核"}}, "null"},
  };
  script.run(after);
  EXPECT_EQ(latch(), std::nullopt) << "a space without account needs no latch";
}

TEST_F(ColumnCommands, AnAccountOpensColumnsOnceEveryPeerIsReadyAndStaysOpen) {
  const ScriptStep local[] = {
      {"create_board_column", {{"title", "评审"}}, R"("$review")", "review"},
      {"create_task", {{"title", "卡"}}, R"("$card")", "card"},
  };
  // Runs before the account is joined, because afterwards the closed gate would refuse to create
  // the column.
  script.run(local);
  join_account();
  peer_says_hello(false);
  // The peer is known but lacks the capability. Changes to columns and moves into a custom one are
  // refused, while the move to the seed column doing goes through.
  const ScriptStep closed[] = {
      {"board_column_gate", {}, kPeersNotReady},
      {"create_board_column", {{"title", "新列"}}, kPeersRefusal},
      {"rename_board_column", {{"id", "$review"}, {"title", "复核"}}, kPeersRefusal},
      {"update_task_status", {{"id", "$card"}, {"to", "$review"}}, kPeersRefusal},
      {"update_task_status", {{"id", "$card"}, {"to", "doing"}}, "null"},
  };
  script.run(closed);

  peer_says_hello(true);
  // Reading the gate comes first and the latch is checked right after it, so that the latch found
  // later can only come from the rename.
  EXPECT_EQ(script.call("board_column_gate", {}), kAllowed);
  EXPECT_EQ(latch(), std::nullopt) << "the gate read stores no latch";
  EXPECT_EQ(script.call("rename_board_column", {{"id", "$review"}, {"title", "复核"}}), "null");
  // The rename is the first gated change since the peer became ready, and it stores the latch: the
  // capability name, a blank and the account id.
  EXPECT_EQ(latch(), std::string("board_columns_v1 ") + kAccount);

  // The peer's hello is forgotten (its engine went away): the latch holds.
  app.main_runtime()->caps->clear();
  // With the capabilities cleared, only the stored latch can still open the gate, both for making
  // a column and for moving a card into it.
  const ScriptStep latched[] = {
      {"board_column_gate", {}, kAllowed},
      {"create_board_column", {{"title", "新列"}}, R"("$new")", "new"},
      {"update_task_status", {{"id", "$card"}, {"to", "$new"}}, "null"},
  };
  script.run(latched);
}

TEST_F(ColumnCommands, APartialSyncConfigurationFailsTheGateWithItsText) {
  {
    // Only one of the four rows join_account writes is stored. The block releases the write locks
    // before the script's commands need them.
    auto runtime = app.main_runtime();
    auto locks = runtime->write_locks();
    must_ok(sync::transport::meta_put(locks.conn, "account_id", kAccount));
  }
  const std::string damaged = "error: 同步配置残缺(sync_meta 只有部分键):库损坏或写入中断";
  // Even the gate read answers with an error here, not with can_manage false. Renaming the seed
  // column doing fails too: changing a column asks the gate whichever column it is, while moving a
  // card into a seed column does not.
  const ScriptStep steps[] = {
      {"board_column_gate", {}, damaged},
      {"create_board_column", {{"title", "评审"}}, damaged},
      {"rename_board_column", {{"id", "doing"}, {"title", "在做"}}, damaged},
      // Seed moves never ask the gate.
      {"create_task", {{"title", "卡"}}, R"("$card")", "card"},
      {"update_task_status", {{"id", "$card"}, {"to", "doing"}}, "null"},
  };
  script.run(steps);
}

TEST_F(ColumnCommands, ChangesWaitForTheRestartAndTheListAndGateStillAnswer) {
  const ScriptStep before[] = {
      {"create_board_column", {{"title", "评审"}}, R"("$review")", "review"},
  };
  // The column is made first because once a restart reason is set, creating one is refused like
  // the other changes.
  script.run(before);
  app.set_restart_reason("初始同步装配未完成");
  // The refusal ends with the reason passed to set_restart_reason, so the two texts must be
  // changed together.
  const std::string refused = "error: 此空间需要重启青札完成初始同步装配:初始同步装配未完成";
  // The four changes are refused for the restart, yet the gate still says they are allowed: it
  // reports on account and transition, and a pending restart does not show in its answer.
  const ScriptStep steps[] = {
      {"create_board_column", {{"title", "x"}}, refused},
      {"rename_board_column", {{"id", "$review"}, {"title", "x"}}, refused},
      {"reorder_board_column", {{"id", "$review"}}, refused},
      {"delete_board_column", {{"id", "$review"}}, refused},
      {"board_column_gate", {}, kAllowed},
  };
  script.run(steps);
  Json listed = Json::parse(script.call("list_board_columns", {}));
  // Seven is the six seed columns plus the one made before the restart reason was set, so the
  // refused creation added nothing.
  EXPECT_EQ(listed.size(), 7u);
}

}  // namespace
}  // namespace quorvel::testing
