/*
 * Drives a SpaceSupervisor through the states a space's slot can take (reserved, live, resetting,
 * gone) and checks what each state lets a caller do. Every test that needs a working supervisor
 * builds its own SupervisorFixture, so tickets start again at 1 and no slot carries over between
 * tests. Refusals are compared as full message text through error_of, which gives "(ok)" for a
 * success, so an unexpected success fails the comparison as well. The last two tests look at the
 * ActiveRuntime that an activation hands out: its locks and its restart text.
 */
#include "sync/supervisor/space_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/bug.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::supervisor {
namespace {

using testing::error_of;
using testing::must;
using testing::SupervisorFixture;

TEST(SpaceSupervisorTest, MaxLiveZeroIsAProgrammingError) {
  // Nothing runs this context, so the throw has to come from the constructor itself and not from a
  // task it might start.
  boost::asio::io_context io;
  EXPECT_THROW(SpaceSupervisor(io.get_executor(), 0, nullptr), Bug);
}

TEST(SpaceSupervisorTest, ActivationPublishesTheRuntime) {
  SupervisorFixture f;
  auto queue = transport::make_event_queue();
  auto& space = f.new_space();
  // Copied before activate, which moves the clock out of the space; read afterwards, it would come
  // from a moved-from object.
  const std::string device_id = space.clock.device_id;
  auto runtime = must(f.activate(space, f.spec("main", std::nullopt, std::move(queue.sender))));

  EXPECT_EQ(runtime->id, "main");
  EXPECT_EQ(runtime->db_path, "/spaces/main.sqlite3");
  EXPECT_EQ(runtime->clock->value.device_id, device_id);
  EXPECT_EQ(runtime->ticket, 1u);
  EXPECT_EQ(runtime->veto(), std::nullopt);
  EXPECT_EQ(runtime->restart_required(), std::nullopt);
  EXPECT_FALSE(runtime->shutdown->requested());
  EXPECT_FALSE(runtime->gate_flag->is_live());
  // Compares shared_ptrs: get must hand out the very runtime that activate returned, not an equal
  // one.
  EXPECT_EQ(must(f.supervisor.get("main")), runtime);
  EXPECT_FALSE(f.supervisor.is_stopped("main"));

  // Without a runtime task the space stands as one without account: "off".
  transport::SyncStatus off;
  off.state = "off";
  EXPECT_EQ(runtime->status_copy(), off);
  EXPECT_EQ(queue.receiver.next(), (transport::SyncEvent{transport::SyncEvent::Status{off}}));
  EXPECT_EQ(queue.receiver.next(), std::nullopt);
}

TEST(SpaceSupervisorTest, VetoedActivationShowsTheVetoAndClosesTheEventQueue) {
  const struct {
    const char* what;
    bool has_account;
  } cases[] = {{"no account", false}, {"with account", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorFixture f;
    auto queue = transport::make_event_queue();
    auto& space = f.new_space();
    if (c.has_account) {
      // Has to be written before activate takes the connection away from the space.
      ASSERT_TRUE(transport::meta_put(space.conn, "account_id", "01HACC0000000000000000000A").ok());
    }
    auto runtime = must(f.activate(space, f.spec("S1", "同库两开", std::move(queue.sender))));

    EXPECT_EQ(runtime->veto(), "同库两开");
    // The whole dump is compared, so each field is pinned. The account row changes "configured"
    // alone; "account_id" stays null in both cases.
    const std::string expected =
        std::string(R"({"configured":)") + (c.has_account ? "true" : "false") +
        R"(,"state":"off","account_id":null,"device_id":null,"server_url":null,"peers_online":0,)"
        R"("error":"同库两开","frozen":[],"quarantined":[],"poison_breaker":null,"suspended":0,)"
        R"("skew":false,"clock_skew":false,"lan_warning":null,"lan_disabled":[],"lan_peers":0,)"
        R"("ops_notice":null,"roster":null})";
    EXPECT_EQ(transport::to_json(runtime->status_copy()).dump(), expected);
    EXPECT_EQ(queue.receiver.next(), (transport::SyncEvent{transport::SyncEvent::Status{runtime->status_copy()}}));
    EXPECT_EQ(queue.receiver.next(), std::nullopt);
  }
}

TEST(SpaceSupervisorTest, SecondActivationIsRefusedAndLeavesTheFirstAlone) {
  SupervisorFixture f;
  auto first = f.activate_ok("main");
  // The second request brings a database of its own, so the refusal rests on the id "main" and not
  // on a shared connection.
  auto second = f.activate(f.new_space(), f.spec("main"));
  EXPECT_EQ(error_of(second), "空间 main 已激活或正在启动/停止(重复激活是编排 bug)");
  EXPECT_EQ(must(f.supervisor.get("main")), first);
  EXPECT_EQ(first->ticket, 1u);
  // The runtime still works on its own connection.
  auto locks = first->write_locks();
  EXPECT_TRUE(locks.conn.exec("SELECT 1").ok());
}

TEST(SpaceSupervisorTest, MaxLiveCountsEverySlotUntilTheFirstSpaceHasNone) {
  SupervisorFixture f(1);
  f.activate_ok("main");
  const std::string limit = "live 空间已达上限 1(先停当前空间、等它真退出,再激活)";
  EXPECT_EQ(error_of(f.activate(f.new_space(), f.spec("B"))), limit);
  // The refused activation must not leave a slot behind for B.
  EXPECT_TRUE(f.supervisor.is_stopped("B"));

  auto reset = must(f.supervisor.begin_reset("main"));
  // A space being reset still holds its slot.
  EXPECT_EQ(error_of(f.activate(f.new_space(), f.spec("B"))), limit);
  // Handing the token back ends the reset and frees the only slot, so B, refused twice above, is
  // now accepted.
  f.supervisor.finish_reset(std::move(reset.token));
  EXPECT_TRUE(f.activate(f.new_space(), f.spec("B")).ok());
}

TEST(SpaceSupervisorTest, FailedAccountReadLeavesNoSlot) {
  SupervisorFixture f;
  // A database without sync_meta: the account read fails.
  auto bare = must(db::Connection::open(":memory:"));
  // Calls the supervisor directly because the fixture's activate takes a TestSpace, whose database
  // has the table that must be absent here.
  auto activated = f.supervisor.activate(f.spec("main"), std::move(bare), clock::Clock{});
  EXPECT_EQ(error_of(activated), "no such table: sync_meta");
  EXPECT_TRUE(f.supervisor.is_stopped("main"));
  EXPECT_TRUE(f.activate(f.new_space(), f.spec("main")).ok());
}

TEST(SpaceSupervisorTest, ReservationSlotLifecycle) {
  SupervisorFixture f;
  {
    // The reservation object owns the slot: the end of this scope is what frees A.
    auto reservation = must(f.supervisor.reserve("A"));
    EXPECT_EQ(reservation.ticket(), 1u);
    EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在启动");
    EXPECT_FALSE(f.supervisor.is_stopped("A"));
    EXPECT_TRUE(f.supervisor.all().empty());
  }
  // Dropped without commit: the slot is gone.
  EXPECT_TRUE(f.supervisor.is_stopped("A"));

  auto reservation = must(f.supervisor.reserve("A"));
  auto& space = f.new_space();
  // commit is called on an rvalue and uses the reservation up, even when it is refused. The
  // connection and clock are moved in too, so the later attempt needs another space.
  auto wrong = std::move(reservation).commit(f.spec("B"), std::move(space.conn), std::move(space.clock));
  EXPECT_EQ(error_of(wrong), "commit 的 spec.id=B 与预留 id=A 不符(编排 bug)");
  // Freed at once, although the reservation object still exists.
  EXPECT_TRUE(f.supervisor.is_stopped("A"));
  EXPECT_TRUE(f.supervisor.is_stopped("B"));

  auto again = must(f.supervisor.reserve("A"));
  // Tickets are not reused: the dropped reservation had 1 and the refused one came after it, so
  // this one gets 3.
  EXPECT_EQ(again.ticket(), 3u);
  auto& other = f.new_space();
  // The id matches this time, but the slot of A now belongs to ticket 3, which this older
  // reservation does not hold.
  auto late = std::move(reservation).commit(f.spec("A"), std::move(other.conn), std::move(other.clock));
  EXPECT_EQ(error_of(late), "空间 A 的预留已不在(编排 bug:错传 spec.id?)");
  // The stale reservation did not free the newer one's slot.
  EXPECT_EQ(error_of(f.supervisor.get("A")), "空间 A 正在启动");
}

TEST(SpaceSupervisorTest, GetAndAllFollowTheSlots) {
  SupervisorFixture f;
  auto a = f.activate_ok("A");
  auto b = f.activate_ok("B");
  // Both results are kept in locals because a dropped reservation would free its slot before the
  // checks. D was never activated, yet it can be reset.
  auto starting = must(f.supervisor.reserve("C"));
  auto reset = must(f.supervisor.begin_reset("D"));

  EXPECT_EQ(error_of(f.supervisor.get("X")), "未知空间:X");
  EXPECT_EQ(error_of(f.supervisor.get("C")), "空间 C 正在启动");
  EXPECT_EQ(error_of(f.supervisor.get("D")), "空间 D 正在重置(本机副本清除中)");
  auto all = f.supervisor.all();
  // Sorted by id so that the check does not depend on the order in which all() lists the runtimes.
  // C and D have slots but no runtime, so they must not appear.
  std::sort(all.begin(), all.end(), [](const auto& l, const auto& r) { return l->id < r->id; });
  EXPECT_EQ(all, (std::vector<std::shared_ptr<ActiveRuntime>>{a, b}));
}

TEST(SpaceSupervisorTest, ConfigTransitionLastsWhileAnyGuardLives) {
  SupervisorFixture f;
  const transport::ConfigTransitionFlag& flag = f.supervisor.config_transition();
  EXPECT_FALSE(flag.is_set());
  // Held in an optional so that the guard can be ended early with reset(), while the second one
  // still lives.
  std::optional<ConfigTransition> account = f.supervisor.begin_config_transition();
  EXPECT_TRUE(flag.is_set());
  {
    ConfigTransition restore = f.supervisor.begin_config_transition();
    // Two guard objects now stand for one transition. Only the moved-to one may count, or the flag
    // would end too early or never.
    ConfigTransition moved = std::move(restore);
    account.reset();
    // The restore still runs: its change is not over.
    EXPECT_TRUE(flag.is_set());
  }
  EXPECT_FALSE(flag.is_set());
}

TEST(ActiveRuntimeTest, WriteLocksHoldDbThenClockUntilDropped) {
  SupervisorFixture f;
  auto runtime = f.activate_ok("main");
  const auto try_both = [&] {
    bool db_free = false;
    bool clock_free = false;
    // The attempt needs another thread: trying a plain mutex that the calling thread already owns
    // is undefined behaviour.
    std::thread other([&] {
      std::unique_lock db(runtime->db->mutex, std::try_to_lock);
      db_free = db.owns_lock();
      std::unique_lock clock(runtime->clock->mutex, std::try_to_lock);
      clock_free = clock.owns_lock();
    });
    // The join orders the thread's writes before the reads of the two plain bools.
    other.join();
    return std::pair{db_free, clock_free};
  };
  {
    auto locks = runtime->write_locks();
    EXPECT_EQ(try_both(), (std::pair{false, false}));
    // The locks refer to the guarded objects themselves, so writes made through them reach the
    // runtime and not a copy.
    EXPECT_EQ(&locks.conn, &runtime->db->value);
    EXPECT_EQ(&locks.clock, &runtime->clock->value);
  }
  EXPECT_EQ(try_both(), (std::pair{true, true}));
  {
    // A reader takes the database mutex alone; the clock stays free for others.
    auto read = runtime->read_lock();
    EXPECT_EQ(try_both(), (std::pair{false, true}));
  }
  EXPECT_EQ(try_both(), (std::pair{true, true}));
}

TEST(ActiveRuntimeTest, RestartRequiredIsACopyOfTheRuntimesText) {
  SupervisorFixture f;
  auto runtime = f.activate_ok("main");
  {
    std::lock_guard lock(runtime->restart->mutex);
    runtime->restart->value = "需要重启";
  }
  EXPECT_EQ(runtime->restart_required(), "需要重启");
}

}  // namespace
}  // namespace quorvel::sync::supervisor
