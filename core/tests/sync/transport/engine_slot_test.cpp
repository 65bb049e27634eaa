// The engine slot on real space files: which engine it holds after each
// reconcile, what follows the engine (gate_flag, peer capabilities, the
// op-serving state, the debt), the status fields it fills and the
// reconcile debt's ids.
#include "sync/transport/slot/engine_slot.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/test_keys.h"
#include "support/test_space.h"
#include "sync/transport/common/config.h"
#include "sync/transport/lan/lan_dial_tick.h"
#include "sync/transport/lan/lan_seat.h"

namespace quorvel::sync::transport {
namespace {

using testing::must;
using testing::must_exec;
using testing::must_ok;
using testing::TestSpace;

constexpr const char* kAccount = "01HACC0000000000000000000A";
constexpr const char* kPeer = "01HPEER000000000000000000P";

using testing::key_of;

// A space joined to an account (founding: bootstrapped, or joining by
// pairing: not yet), with the space's flags and an empty slot over them.
struct SlotSpace {
  // Saves the test account into the space and reads it back, so config holds what the space itself
  // stores, the device id included. founding is handed to save_config: with true the first
  // reconcile builds an engine, with false it builds none.
  explicit SlotSpace(bool founding = true) {
    must_ok(save_config(space.conn, kAccount, key_of(0xA0), key_of(0x10), "wss://relay.example",
                        founding));
    config = *must(load_config(space.conn));
  }

  bool live() const { return gate_flag->is_live(); }

  // Declaration order matters here: slot comes last because its initializer uses gate_flag and
  // caps, which must already exist, and for the same reason it is destroyed before them.
  TestSpace space;
  SyncConfig config;
  std::shared_ptr<transport::EngineFlag> gate_flag = std::make_shared<transport::EngineFlag>();
  std::shared_ptr<engine::PeerCaps> caps = std::make_shared<engine::PeerCaps>();
  EventQueue queue = make_event_queue();
  SharedStatus status = make_shared_status();
  // The leading true reappears as engine.blobs_off in each engine the slot builds.
  EngineSlot slot{true, gate_flag, caps};
};

// Once this list is recorded for a peer, caps->supports() answers true for it, which lets the
// tests see whether the slot has cleared the record.
std::vector<std::string> board_capable() { return {std::string(engine::BOARD_COLUMNS_V1)}; }

// ----- reconcile

TEST(EngineSlotReconcileTest, KeepsRebuildsOrRetiresTheEngine) {
  enum class After { Keeps, Rebuilds, Retires };
  struct Case {
    const char* what;
    // The SlotSpace argument is for changes to the stored data, the SyncConfig for changes to the
    // copy given to the second reconcile. Such a config change is not written to the space.
    void (*change)(SlotSpace&, SyncConfig&);
    After after;
  } cases[] = {
      {"the same configuration keeps the engine", [](SlotSpace&, SyncConfig&) {}, After::Keeps},
      {"a new server keeps the engine",
       [](SlotSpace&, SyncConfig& config) { config.server_url = "wss://other.example"; },
       After::Keeps},
      {"a new account key rebuilds it",
       [](SlotSpace&, SyncConfig& config) { config.k_acc = crypto::SecretKey32(key_of(0xB0)); },
       After::Rebuilds},
      {"a new account id rebuilds it",
       [](SlotSpace&, SyncConfig& config) { config.account_id = "01HACC0000000000000000000B"; },
       After::Rebuilds},
      {"a new device id rebuilds it",
       [](SlotSpace&, SyncConfig& config) { config.device_id = "01HDEV000000000000000000NB"; },
       After::Rebuilds},
      {"no bootstrapped_at retires it",
       [](SlotSpace& s, SyncConfig&) {
         // The config stays as it was in this case, so the slot can learn of the missing row only
         // from the space.
         must_exec(s.space.conn, "DELETE FROM sync_meta WHERE key = 'bootstrapped_at'");
       },
       After::Retires},
  };
  // Each case takes a fresh space through two reconciles. The first must build an engine, which is
  // then marked; the second gets the change, and the marks tell whether the same engine is still
  // there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotSpace s;
    EXPECT_FALSE(s.live()) << "a new slot holds no engine";
    must_ok(s.slot.reconcile(s.space.conn, s.config));
    ASSERT_TRUE(s.slot.engine.has_value());
    EXPECT_TRUE(s.live());
    EXPECT_TRUE(s.slot.engine->engine.started);
    EXPECT_TRUE(s.slot.engine->engine.blobs_off) << "the slot's engine flag is handed on";

    // Marks of the first engine's life.
    s.slot.engine->engine.tick = 77;
    s.caps->record_hello(kPeer, board_capable());
    // Taken before the second reconcile, because comparing it with slot.ops afterwards shows
    // whether the op-serving state was replaced.
    const auto first_ops = s.slot.ops;
    // The first debt of a new slot has id 0, so an open debt reads as 0 below and a cleared one as
    // nullopt. The two must not be confused.
    must_ok(s.slot.set_reconcile_debt());

    SyncConfig next = s.config;
    c.change(s, next);
    must_ok(s.slot.reconcile(s.space.conn, next));

    switch (c.after) {
      case After::Keeps:
        ASSERT_TRUE(s.slot.engine.has_value());
        // The mark of 77 survives only if the engine object was left alone; a rebuilt one would
        // start again at 0.
        EXPECT_EQ(s.slot.engine->engine.tick, 77u);
        EXPECT_TRUE(s.live());
        EXPECT_TRUE(s.caps->supports(kPeer));
        EXPECT_EQ(s.slot.ops, first_ops);
        // The debt set before the second reconcile stays open, since keeping the engine must not
        // forget what is still owed.
        EXPECT_EQ(s.slot.debt, 0u);
        break;
      case After::Rebuilds:
        ASSERT_TRUE(s.slot.engine.has_value());
        EXPECT_EQ(s.slot.engine->engine.tick, 0u) << "a new engine";
        EXPECT_TRUE(s.slot.engine->engine.started);
        // All three parts are compared although a case changes just one, so a rebuild that mixed
        // old and new identity parts would fail.
        EXPECT_EQ(s.slot.engine->identity.k_acc, next.k_acc);
        EXPECT_EQ(s.slot.engine->identity.account_id, next.account_id);
        EXPECT_EQ(s.slot.engine->identity.device_id, next.device_id);
        EXPECT_TRUE(s.live());
        EXPECT_FALSE(s.caps->supports(kPeer)) << "capabilities of the old engine's peers";
        EXPECT_NE(s.slot.ops, first_ops);
        // Engine and slot must refer to the same op-serving state; replacing it in one place only
        // would split them.
        EXPECT_EQ(s.slot.engine->engine.ops_works, s.slot.ops);
        EXPECT_EQ(s.slot.debt, std::nullopt);
        break;
      case After::Retires:
        EXPECT_FALSE(s.slot.engine.has_value());
        EXPECT_FALSE(s.live());
        EXPECT_FALSE(s.caps->supports(kPeer));
        // The op-serving state is replaced even though no engine follows, so nothing from the
        // retired one is carried over.
        EXPECT_NE(s.slot.ops, first_ops);
        EXPECT_EQ(s.slot.debt, std::nullopt);
        break;
    }
  }
}

TEST(EngineSlotReconcileTest, ASpaceAwaitingItsInitialSyncGetsNoEngine) {
  SlotSpace s(/*founding=*/false);
  // Reconcile succeeds here: a space that is not yet bootstrapped is a normal state with an empty
  // slot, not an error.
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  EXPECT_FALSE(s.slot.engine.has_value());
  EXPECT_FALSE(s.live());
}

TEST(EngineSlotReconcileTest, AnEngineThatCannotBeBuiltLeavesTheSlotEmpty) {
  SlotSpace s;
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  s.caps->record_hello(kPeer, board_capable());
  // The engine reads the quarantined origins from the space; without the
  // table no engine.
  must_exec(s.space.conn, "DROP TABLE sync_quarantine");
  // The new key forces a rebuild. With the same configuration the running engine would be kept and
  // the failing build never reached.
  SyncConfig next = s.config;
  next.k_acc = crypto::SecretKey32(key_of(0xB0));

  const Status result = s.slot.reconcile(s.space.conn, next);
  ASSERT_FALSE(result.ok());
  // Only the beginning is compared, which names the failed step and the table; the rest of the
  // message is left open and printed on a mismatch.
  EXPECT_TRUE(result.error().message.starts_with("引擎装配失败:读 sync_quarantine"))
      << result.error().message;
  EXPECT_FALSE(s.slot.engine.has_value()) << "the old engine is gone as well";
  EXPECT_FALSE(s.live());
  EXPECT_FALSE(s.caps->supports(kPeer));
}

TEST(EngineSlotReconcileTest, RetiringAndDroppingTheSlotClearGateFlagAndCapabilities) {
  // Held by pointer so that the test can destroy the whole slot at a moment of its choosing.
  auto s = std::make_unique<SlotSpace>();
  must_ok(s->slot.reconcile(s->space.conn, s->config));
  s->caps->record_hello(kPeer, board_capable());
  s->slot.retire();
  EXPECT_FALSE(s->slot.engine.has_value());
  EXPECT_FALSE(s->live());
  EXPECT_FALSE(s->caps->supports(kPeer));

  // A retired slot can be used again: the same configuration builds a new engine, which gives the
  // destructor something to clear.
  must_ok(s->slot.reconcile(s->space.conn, s->config));
  s->caps->record_hello(kPeer, board_capable());
  // These copies keep the flag and the capabilities alive past s.reset(), after which nothing may
  // be read through s any more.
  const auto gate_flag = s->gate_flag;
  const auto caps = s->caps;
  ASSERT_TRUE(gate_flag->is_live());
  s.reset();
  EXPECT_FALSE(gate_flag->is_live()) << "a dropped slot holds no engine";
  EXPECT_FALSE(caps->supports(kPeer));
}

// ----- the reconcile debt

TEST(EngineSlotDebtTest, DebtsAreNumberedFromZeroAndOnlyTheirOwnAckSettlesThem) {
  SlotSpace s;
  must_ok(s.slot.set_reconcile_debt());
  EXPECT_EQ(s.slot.debt, 0u);
  // A second debt replaces the first one while that is still open, so only the newest id can be
  // settled.
  must_ok(s.slot.set_reconcile_debt());
  EXPECT_EQ(s.slot.debt, 1u);

  s.slot.settle_reconcile_debt(0);
  EXPECT_EQ(s.slot.debt, 1u) << "the Ack of an older Hello";
  s.slot.settle_reconcile_debt(1);
  EXPECT_EQ(s.slot.debt, std::nullopt);
}

TEST(EngineSlotDebtTest, TheLastIdIsNeverGivenOut) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    // The next id to be given out. Starting at kMax - 1, the call hands out kMax - 1 and leaves
    // the counter at kMax; starting at kMax, it fails. The counter therefore never wraps round to
    // 0, where an old Ack could match a new debt.
    uint64_t counter;
    bool ok;
  } cases[] = {{kMax - 1, true}, {kMax, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    SlotSpace s;
    // An earlier debt that is still open, so the test can tell a replaced debt from one left
    // untouched.
    s.slot.debt = 5;
    s.slot.debt_counter = c.counter;
    const Status result = s.slot.set_reconcile_debt();
    if (c.ok) {
      must_ok(result);
      EXPECT_EQ(s.slot.debt, c.counter);
      EXPECT_EQ(s.slot.debt_counter, kMax);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "内部错:对账重发债的发号器耗尽");
      EXPECT_EQ(s.slot.debt, 5u) << "an exhausted counter changes nothing";
      EXPECT_EQ(s.slot.debt_counter, kMax);
    }
  }
}

// ----- status

// A record whose engine-derived fields all hold something.
SyncStatus stale_record() {
  SyncStatus record;
  // These three fields do not come from the engine. They are filled so the tests can check that a
  // refresh leaves them alone.
  record.state = "online";
  record.error = "E";
  record.lan_warning = "W";
  record.frozen = {"OLD"};
  record.quarantined = {"OLD"};
  record.poison_breaker = "old breaker";
  record.suspended = 9;
  record.lan_peers = 3;
  return record;
}

TEST(EngineSlotStatusTest, TheEngineDerivedFieldsFollowTheEngine) {
  struct Case {
    const char* what;
    bool engine;
    std::vector<std::string> frozen, quarantined;
    std::optional<std::string> breaker;
    uint64_t suspended;
  } cases[] = {
      {"an empty slot empties them", false, {}, {}, std::nullopt, 0},
      {"an engine's frozen origins ascending, its poison status and suspensions", true,
       {"01HAAA000000000000000000AA", "01HBBB000000000000000000BB"},
       {"01HCCC000000000000000000CC", "01HDDD000000000000000000DD"},
       "断路器已合上", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlotSpace s;
    if (c.engine) {
      must_ok(s.slot.reconcile(s.space.conn, s.config));
      engine::Engine& running = s.slot.engine->engine;
      // Inserted out of order on purpose.
      running.frozen["01HBBB000000000000000000BB"] = "分叉";
      running.frozen["01HAAA000000000000000000AA"] = "分叉";
      // Given as DD before CC and expected in the record as CC before DD, so the order of the
      // record does not depend on the order given here.
      running.quarantined = {"01HDDD000000000000000000DD", "01HCCC000000000000000000CC"};
      running.breaker = "断路器已合上";
      running.slots["01HEEE000000000000000000EE"].suspended = "缺前序";
      // Creates a slot without a suspension. Two slots exist but one carries a suspended text, so
      // the expected count is 1, not 2.
      running.slots["01HFFF000000000000000000FF"];
    }
    SyncStatus record = stale_record();
    s.slot.apply_status(record);
    EXPECT_EQ(record.frozen, c.frozen);
    EXPECT_EQ(record.quarantined, c.quarantined);
    EXPECT_EQ(record.poison_breaker, c.breaker);
    EXPECT_EQ(record.suspended, c.suspended);
    // The stale record said 3. The count is worked out afresh, also when an engine is running.
    EXPECT_EQ(record.lan_peers, 0u) << "no live link";
    EXPECT_EQ(record.state, "online") << "the rest stays";
    EXPECT_EQ(record.error, "E");
    EXPECT_EQ(record.lan_warning, "W");
  }
}

TEST(EngineSlotStatusTest, RetireAllDropsTheEngineAndEmptiesItsFieldsOnce) {
  SlotSpace s;
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  s.slot.engine->engine.frozen["01HAAA000000000000000000AA"] = "分叉";
  // Written straight into the record, not through set_status, so that no event is queued before
  // retire_all runs.
  s.status->value = stale_record();

  retire_all(s.slot, s.status, s.queue.sender);
  EXPECT_FALSE(s.slot.engine.has_value());
  EXPECT_FALSE(s.live());
  SyncStatus expected = stale_record();
  expected.frozen.clear();
  expected.quarantined.clear();
  expected.poison_breaker.reset();
  expected.suspended = 0;
  expected.lan_peers = 0;
  EXPECT_EQ(s.status->value, expected);
  auto event = s.queue.receiver.try_next();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<SyncEvent::Status>(event->kind));
  EXPECT_EQ(std::get<SyncEvent::Status>(event->kind).status, expected);

  retire_all(s.slot, s.status, s.queue.sender);
  EXPECT_FALSE(s.queue.receiver.try_next().has_value()) << "nothing changed the second time";
}

// ----- the roster

TEST(EngineSlotRosterTest, TheRosterGatesLanLinksAndRefreshesTheStatus) {
  SlotSpace s;
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  // Differs from the "OLD" entry in the stale record, so the check below shows that the refresh
  // read the running engine.
  s.slot.engine->engine.quarantined = {"01HCCC000000000000000000CC"};
  s.status->value = stale_record();

  const auto outputs = s.slot.apply_roster(
      std::vector<sync_proto::RosterEntry>{{kPeer, false}, {s.config.device_id, true}}, s.status,
      s.queue.sender);
  EXPECT_TRUE(outputs.empty()) << "no live link to close";
  EXPECT_TRUE(s.slot.gate_allows(kPeer));
  // While a roster is held, a device that it does not list is refused.
  EXPECT_FALSE(s.slot.gate_allows("01HGONE000000000000000000G"));
  EXPECT_EQ(s.status->value.quarantined, std::vector<std::string>{"01HCCC000000000000000000CC"});
  EXPECT_TRUE(s.status->value.frozen.empty());
  // Taking this event also empties the queue, so the last check sees only what the second
  // apply_roster sends.
  EXPECT_TRUE(s.queue.receiver.try_next().has_value()) << "the refresh changed the record";

  // Passing no roster lifts the gate: the id refused a moment ago is now let through.
  s.slot.apply_roster(std::nullopt, s.status, s.queue.sender);
  EXPECT_TRUE(s.slot.gate_allows("01HGONE000000000000000000G")) << "the session ended";
  EXPECT_FALSE(s.queue.receiver.try_next().has_value()) << "a refresh without change";
}

// ----- the LAN seat and the dialer

// A seat in an admission whose listener start can be told to fail, on
// subnets the test gives.
struct SeatSpace : SlotSpace {
  SeatSpace() {
    // Members are initialized before this body runs, so admission already exists. The lambda reads
    // subnets through this at each call, so a test may replace them after construction.
    slot.lan_seat = AdmitSeat{"space-1", admission, std::make_shared<AdoptQueue>(), 7,
                              [this] { return subnets; }};
  }
  size_t seats() const { return admission->counts_for_tests().seats; }
  void admit() { lan_sync_admission(slot, spaces::SharedConnection{}, status, queue.sender, config); }

  // Read each time the listener is started, so a case can set it after the fixture is built.
  bool bind_fails = false;
  Result<std::vector<lan::LocalSubnet>> subnets = std::vector<lan::LocalSubnet>{
      {*lan::parse_ipv4("8.8.4.4"), 24}, {*lan::parse_ipv4("192.168.1.20"), 24}, {*lan::parse_ipv4("10.0.0.5"), 8}};
  std::shared_ptr<lan_net::LanAdmission> admission = lan_net::LanAdmission::create(
      [this](std::weak_ptr<lan_net::LanAdmission>) -> Result<lan_net::ListenerStarted> {
        if (bind_fails) return fail("局域网监听绑不上(0.0.0.0:24618:in use;临时端口:in use)");
        return lan_net::ListenerStarted{24618, lan_net::TaskHandle{}};
      },
      [] { return lan_net::Instant(std::chrono::hours(1)); });
};

TEST(EngineSlotLanSeatTest, TheSeatIsRegisteredAndNamesTheListenerOrShowsWhyNot) {
  struct Case {
    const char* what;
    // Runs after the engine is built and before the checked admission, so a case can spoil an
    // input or the slot in between.
    void (*before)(SeatSpace&);
    std::optional<lan::LanListen> listen;
    std::optional<std::string> warning;
    size_t seats;
  } cases[] = {
      {"registered: the port and the private addresses", [](SeatSpace&) {},
       lan::LanListen{24618, {"192.168.1.20", "10.0.0.5"}}, std::nullopt, 1},
      {"the subnets unreadable", [](SeatSpace& s) { s.subnets = fail("读不到本机网卡:EACCES"); }, std::nullopt,
       "读不到本机网卡:EACCES", 0},
      {"the listener does not bind", [](SeatSpace& s) { s.bind_fails = true; }, std::nullopt,
       "局域网监听绑不上(0.0.0.0:24618:in use;临时端口:in use)", 0},
      {"no engine: taken out again",
       [](SeatSpace& s) {
         // Registers the seat first, so that the admission after retiring has one to take out;
         // without this call, zero seats would prove nothing.
         s.admit();
         s.slot.retire();
       },
       std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeatSpace s;
    must_ok(s.slot.reconcile(s.space.conn, s.config));
    c.before(s);
    s.admit();
    EXPECT_EQ(s.slot.own_listen, c.listen);
    EXPECT_EQ(s.status->value.lan_warning, c.warning);
    EXPECT_EQ(s.seats(), c.seats);
  }
}

TEST(EngineSlotLanSeatTest, StoppingSyncTakesTheSeatOutAndClearsTheListener) {
  SeatSpace s;
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  s.admit();
  ASSERT_EQ(s.seats(), 1u);
  // Makes sure there is a listener to clear, or the last check would hold trivially.
  ASSERT_TRUE(s.slot.own_listen);
  retire_all(s.slot, s.status, s.queue.sender);
  EXPECT_EQ(s.seats(), 0u);
  EXPECT_FALSE(s.slot.own_listen);
}

TEST(EngineSlotLanSeatTest, EachEngineGetsADialerWhoseFirstRoundIsDueAtOnce) {
  SlotSpace s;
  const lan_net::Instant now = lan_net::Instant(std::chrono::hours(2));
  lan_net::DialerEnv env;
  env.now = [now] { return now; };
  // Has to be set before reconcile, because the dialer is made together with the engine.
  s.slot.dialer_make = EngineSlot::DialerMake{std::nullopt, std::move(env)};
  EXPECT_FALSE(s.slot.dialer) << "no engine, no dialer";
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  ASSERT_TRUE(s.slot.dialer);
  // The fake clock stands still, so a first round due at once is due at exactly this instant, not
  // one period later.
  EXPECT_EQ(s.slot.dialer->next_round(), now);
  s.slot.retire();
  EXPECT_FALSE(s.slot.dialer);
}

// The dial round refreshes the seat first; a round that fails shows why in
// lan_warning, and the runtime goes on.
TEST(EngineSlotLanSeatTest, TheDialRoundRefreshesTheSeatAndShowsAFailedRound) {
  SeatSpace s;
  const lan_net::Instant now = lan_net::Instant(std::chrono::hours(2));
  lan_net::DialerEnv env;
  env.now = [now] { return now; };
  // The dialer has its own source of subnets. It fails here while the seat's source still works,
  // so the warning below can only come from the dial round.
  env.subnets = [] { return Result<std::vector<lan::LocalSubnet>>(fail("读不到本机网卡:ENODEV")); };
  s.slot.dialer_make = EngineSlot::DialerMake{s.slot.lan_seat->adopt_tx, std::move(env)};
  must_ok(s.slot.reconcile(s.space.conn, s.config));
  // admit() is not called in this test, so the seat found afterwards was registered by the tick
  // itself.
  EXPECT_TRUE(lan_dial_tick(spaces::SharedConnection{}, s.status, s.queue.sender, s.config, s.slot, nullptr).empty());
  EXPECT_EQ(s.seats(), 1u);
  EXPECT_TRUE(s.slot.own_listen);
  EXPECT_EQ(s.status->value.lan_warning, "读不到本机网卡:ENODEV");
  EXPECT_EQ(s.slot.dialer->next_round(), now + lan_net::kRoundPeriod) << "the next round still comes";
}

}  // namespace
}  // namespace quorvel::sync::transport
