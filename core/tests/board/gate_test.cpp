/*
 * Checks how the gate decides whether a space may emit board column ops. RuntimeFacts::observe
 * condenses the live sync state into three flags, and evaluate combines them with the stored
 * configuration and latch into a verdict. From there explain gives a reason without writing, while
 * ensure_can_emit refuses or allows and, when the peers are ready, writes the latch in the
 * caller's transaction. Once committed, the latch keeps that account open even if the peers later
 * look unready.
 */
#include "board/gate/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board/gate_fixture.h"
#include "sync/transport/common/config.h"
#include "task/task_fixture.h"

namespace quorvel::board::gate {
namespace {

using board_testing::kAccount;
using board_testing::kOtherAccount;
using task_testing::must;
using task_testing::TestSpace;

// A gtest ASSERT needs a function returning void, and it leaves only this helper: the calling test
// carries on after a failure.
void put(TestSpace& space, const std::string& key, const std::string& value) {
  ASSERT_TRUE(sync::transport::meta_put(space.conn, key, value).ok());
}

TEST(GateEvaluateTest, VerdictTable) {
  const RuntimeFacts idle{};
  const RuntimeFacts engine_only{.engine_live = true};
  const RuntimeFacts ready = board_testing::ready_facts();
  const RuntimeFacts unready = board_testing::unready_facts();
  // The other two flags are favourable, so the transition alone explains the result. It takes
  // precedence over both a local space and a valid latch.
  const RuntimeFacts changing{.config_transition = true, .engine_live = true, .peers_ready = true};

  // A missing configuration isn't enough for the local verdict: a recorded initial sync, a pending
  // identity change or a live engine each turn it into closed. The expected account is filled in
  // just for peers_ready, the verdict that leads to a latch being written for it.
  const struct {
    const char* what;
    std::function<void(TestSpace&)> setup;
    RuntimeFacts facts;
    Evaluation expected;
  } cases[] = {
      {"fresh local space", [](TestSpace&) {}, idle, {Verdict::local, ""}},
      {"local space while a configuration changes", [](TestSpace&) {}, changing,
       {Verdict::config_transition, ""}},
      {"latched space while a configuration changes",
       [](TestSpace& s) {
         board_testing::join_account(s);
         put(s, "board_columns_latch", std::string("board_columns_v1 ") + kAccount);
       },
       changing, {Verdict::config_transition, ""}},
      {"no configuration, initial sync recorded",
       [](TestSpace& s) { put(s, "bootstrapped_at", "2026-09-01T00:00:00Z"); }, idle,
       {Verdict::closed, ""}},
      {"no configuration, identity change pending",
       [](TestSpace& s) { put(s, "pending_device_key", "x"); }, idle, {Verdict::closed, ""}},
      {"no configuration, live engine", [](TestSpace&) {}, engine_only, {Verdict::closed, ""}},
      {"account, roster unknown", [](TestSpace& s) { board_testing::join_account(s); }, unready,
       {Verdict::closed, ""}},
      {"account, peers ready", [](TestSpace& s) { board_testing::join_account(s); }, ready,
       {Verdict::peers_ready, kAccount}},
      {"latch for the current account, peers not ready",
       [](TestSpace& s) {
         board_testing::join_account(s);
         put(s, "board_columns_latch", std::string("board_columns_v1 ") + kAccount);
       },
       unready, {Verdict::latched, ""}},
      {"latch for another account, peers not ready",
       [](TestSpace& s) {
         board_testing::join_account(s);
         // A latch counts only for the account it names, so a space that has moved to another
         // account must find its peers ready again.
         put(s, "board_columns_latch", std::string("board_columns_v1 ") + kOtherAccount);
       },
       unready, {Verdict::closed, ""}},
      {"latch for another account, peers ready",
       [](TestSpace& s) {
         board_testing::join_account(s);
         // A stale latch doesn't block the gate either: with ready peers the verdict names the
         // current account, not the one in the latch.
         put(s, "board_columns_latch", std::string("board_columns_v1 ") + kOtherAccount);
       },
       ready, {Verdict::peers_ready, kAccount}},
      {"latch value not byte for byte",
       [](TestSpace& s) {
         board_testing::join_account(s);
         // Two spaces instead of one. The value is compared exactly, and a mismatch is treated as
         // no latch, not as an error.
         put(s, "board_columns_latch", std::string("board_columns_v1  ") + kAccount);
       },
       unready, {Verdict::closed, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new space per case keeps one row's configuration and latch from deciding the next.
    TestSpace space;
    c.setup(space);
    auto evaluated = evaluate(space.conn, c.facts);
    ASSERT_TRUE(evaluated.ok()) << evaluated.error().message;
    EXPECT_EQ(*evaluated, c.expected);
  }
}

TEST(GateEvaluateTest, DamagedConfigurationIsAnError) {
  TestSpace space;
  // One row of the four a complete configuration needs. That is neither local nor joined, so
  // evaluate reports an error instead of choosing a verdict, and ensure_can_emit passes on the
  // same message.
  put(space, "account_id", kAccount);
  auto evaluated = evaluate(space.conn, RuntimeFacts{});
  ASSERT_FALSE(evaluated.ok());
  EXPECT_EQ(evaluated.error().message, "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断");
  EXPECT_EQ(task_testing::error_of(ensure_can_emit(space.conn, RuntimeFacts{})),
            "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断");
}

TEST(GateExplainTest, MapsVerdictsToReasonsWithoutWriting) {
  TestSpace space;
  EXPECT_EQ(*explain(space.conn, RuntimeFacts{}), Explanation::allowed);
  EXPECT_EQ(*explain(space.conn, RuntimeFacts{.config_transition = true}),
            Explanation::config_transition);
  board_testing::join_account(space);
  EXPECT_EQ(*explain(space.conn, board_testing::unready_facts()), Explanation::peers);
  // Ready peers without a latch are the case in which ensure_can_emit would write, so this is
  // where explain has to prove that it doesn't.
  const auto before = testing::snapshot(space.conn);
  EXPECT_EQ(*explain(space.conn, board_testing::ready_facts()), Explanation::allowed);
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(GateEnsureTest, LocalSpaceWritesNothing) {
  TestSpace space;
  // A local space is allowed through without a latch, so joining an account later still starts
  // with the peers unproven.
  const auto before = testing::snapshot(space.conn);
  EXPECT_TRUE(ensure_can_emit(space.conn, RuntimeFacts{}).ok());
  EXPECT_EQ(testing::snapshot(space.conn), before);
}

TEST(GateEnsureTest, RefusalsWriteNothing) {
  TestSpace space;
  board_testing::join_account(space);
  EXPECT_REFUSED_UNCHANGED(space, ensure_can_emit(space.conn, board_testing::unready_facts()),
                           "这个空间已加入账户,自定义看板列要等账户里全部设备都升到支持它的版本才能用");
  EXPECT_REFUSED_UNCHANGED(space, ensure_can_emit(space.conn, RuntimeFacts{.config_transition = true}),
                           "正在改同步配置(创号 / 加入账户 / 恢复备份),这一步稍后再试");
}

TEST(GateEnsureTest, LatchBelongsToTheCallersTransaction) {
  TestSpace space;
  board_testing::join_account(space);
  {
    // ensure_can_emit must not commit by itself. Its write is visible on this connection at once
    // but disappears when `tx` is destroyed without a commit.
    auto tx = must(db::Transaction::begin(space.conn));
    ASSERT_TRUE(ensure_can_emit(space.conn, board_testing::ready_facts()).ok());
    EXPECT_EQ(*must(sync::transport::meta_get(space.conn, LATCH_KEY)),
              std::string("board_columns_v1 ") + kAccount);
    // Rolled back when the guard goes.
  }
  EXPECT_FALSE(must(sync::transport::meta_get(space.conn, LATCH_KEY)).has_value());

  {
    auto tx = must(db::Transaction::begin(space.conn));
    // The first latch was rolled back, so it has to be written again before the commit can make it
    // last.
    ASSERT_TRUE(ensure_can_emit(space.conn, board_testing::ready_facts()).ok());
    ASSERT_TRUE(tx.commit().ok());
  }
  // From now on the account stays open without looking at the peers.
  EXPECT_EQ(must(evaluate(space.conn, board_testing::unready_facts())).verdict, Verdict::latched);
}

// --- observing ---

struct FakeRuntime {
  sync::transport::EngineFlag engine;
  std::mutex status_mutex;
  sync::transport::SyncStatus status;
  sync::engine::PeerCaps caps;

  // A mutex can't be copied, so the view refers to this object's own and must not outlive it.
  RuntimeView view() { return RuntimeView{engine, status_mutex, status, caps}; }
};

using Roster = std::vector<sync_proto::RosterEntry>;

TEST(ObserveTest, SlotStates) {
  sync::transport::ConfigTransitionFlag flag;
  EXPECT_EQ(RuntimeFacts::observe(flag, NoSlot{}), RuntimeFacts{});
  // An unavailable slot is reported as a live engine with unready peers. By the verdict table a
  // live engine rules out the local verdict, so uncertainty closes the gate.
  EXPECT_EQ(RuntimeFacts::observe(flag, SlotUnavailable{}),
            (RuntimeFacts{.config_transition = false, .engine_live = true, .peers_ready = false}));
  flag.set(true);
  EXPECT_EQ(RuntimeFacts::observe(flag, NoSlot{}), RuntimeFacts{.config_transition = true});

  FakeRuntime runtime;
  runtime.status.device_id = "ME";
  runtime.status.roster = Roster{{"ME", true}};
  runtime.engine.set(true);
  flag.set(false);
  EXPECT_EQ(RuntimeFacts::observe(flag, runtime.view()),
            (RuntimeFacts{.config_transition = false, .engine_live = true, .peers_ready = true}));
  // The facts are taken at the moment of the call, so stopping the engine shows in the next
  // observation.
  runtime.engine.set(false);
  EXPECT_FALSE(RuntimeFacts::observe(flag, runtime.view()).engine_live);
}

TEST(ObserveTest, PeersReadyNeedsEveryOtherDeviceOfTheRoster) {
  sync::engine::PeerCaps caps;
  caps.record_hello("P1", {"board_columns_v1"});
  // P2 has announced itself without the needed capability, while P3 below has never done so. Both
  // hold the gate shut: silence isn't taken as support.
  caps.record_hello("P2", {"something_else"});
  // This device must be in the roster before the others are considered. Without that rule an empty
  // roster would pass, having no peer that fails, and so would the one that lists just the capable
  // P1.
  const struct {
    const char* what;
    std::optional<std::string> own;
    std::optional<Roster> roster;
    bool ready;
  } cases[] = {
      {"only this device", "ME", Roster{{"ME", false}}, true},
      {"a capable peer", "ME", Roster{{"P1", true}, {"ME", false}}, true},
      {"a peer without the capability", "ME", Roster{{"ME", false}, {"P2", false}}, false},
      {"a peer never heard from", "ME", Roster{{"ME", false}, {"P3", false}}, false},
      {"empty roster", "ME", Roster{}, false},
      {"roster without this device", "ME", Roster{{"P1", false}}, false},
      {"own id unknown", std::nullopt, Roster{{"ME", false}}, false},
      {"roster unknown", "ME", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(all_peers_ready(c.own, c.roster, caps), c.ready);
    FakeRuntime runtime;
    runtime.status.device_id = c.own;
    runtime.status.roster = c.roster;
    // The runtime has its own capability record, so the same hellos are repeated to make the
    // direct call and the observed one comparable.
    runtime.caps.record_hello("P1", {"board_columns_v1"});
    runtime.caps.record_hello("P2", {"something_else"});
    EXPECT_EQ(RuntimeFacts::observe(sync::transport::ConfigTransitionFlag{}, runtime.view()).peers_ready,
              c.ready);
  }
}

}  // namespace
}  // namespace quorvel::board::gate
