// Two devices with real spaces syncing over one loopback LAN link alone,
// the relay down: each device's router takes its link pumps' events and
// faults and its ops-changed notices as the runtime does. Convergence,
// nothing applied twice when the relay returns, a batch lost with its link
// after the write brought back by the next Hello, the pings and silence of
// the tick, a boot message over LAN refused.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "clock/ulid.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/deck_fixture.h"
#include "sync/transport/lan/lan_frames.h"
#include "sync/transport/lan/lan_reports.h"
#include "sync/transport/session/offline_pump.h"
#include "sync/transport/roster_keep.h"

namespace quorvel::sync::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::DeckDevices;
using testing::capture;
using namespace std::chrono_literals;

struct LanPair {
  DeckDevices devices{2};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  // The write pumps' database work; joined before the loop goes, since a
  // finished job posts its result to the loop.
  asio::thread_pool pool{1};
  // A device whose runtime takes nothing loses its inbound events; a
  // paused one does nothing at all.
  bool take_inbound[2] = {true, true};
  bool paused[2] = {false, false};
  int pongs[2] = {0, 0};
  int frames[2] = {0, 0};
  int ops_ticks[2] = {0, 0};

  LanPair() {
    for (size_t d = 0; d < 2; ++d) {
      slot(d).lan.reports = std::make_shared<LanReports>(io.get_executor());
      slot(d).lan.blocking = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
    }
  }
  // The slots outlive the loop: their links and report queues (whose
  // channels belong to the loop) go first.
  ~LanPair() {
    for (size_t d = 0; d < 2; ++d) slot(d).lan.clear();
    pool.join();
    for (size_t d = 0; d < 2; ++d) slot(d).lan.reports.reset();
  }

  EngineSlot& slot(size_t d) { return *devices.carrier.node(d).slot; }
  deck::Deck deck(size_t d) { return devices.carrier.deck(d); }

  // One connection between the two: a's end and b's, each with an id
  // starting with `id_first`.
  std::pair<AdoptedLink, AdoptedLink> connected(uint8_t id_first = 0x80) {
    tcp::socket a(asio::make_strand(io));
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept(asio::make_strand(io));
    AdoptedLink at_a{std::make_shared<lan_net::LanStream>(std::move(a)), devices.id(1), {}};
    AdoptedLink at_b{std::make_shared<lan_net::LanStream>(std::move(b)), devices.id(0), {}};
    at_a.link_id[0] = id_first;
    at_b.link_id[0] = id_first;
    return {std::move(at_a), std::move(at_b)};
  }
  // One connection between the two, adopted by both.
  void link(uint8_t id_first = 0x80) {
    auto [at_a, at_b] = connected(id_first);
    must_ok(deck(0).lan_adopt(std::move(at_a)));
    must_ok(deck(1).lan_adopt(std::move(at_b)));
  }
  // The offline pump of device d applies `event` at `at`.
  bool pump(size_t d, PumpEvent event, SteadyTime at, const SyncConfig* cfg,
            std::optional<SteadyTime>& hello_deadline) {
    deck::Deck at_d = deck(d);
    const PumpPieces pieces{at_d.db, at_d.clock, at_d.status, at_d.events, at_d.slot, at};
    return pump_apply(std::move(event), pieces, cfg, hello_deadline);
  }

  static void must_ok(const Status& status) { ASSERT_TRUE(status.ok()) << status.error().message; }

  // One round of the two runtimes: the loop runs briefly, then each takes
  // its reports and its ops-changed notices.
  void step() {
    io.run_for(1ms);
    for (size_t d = 0; d < 2; ++d) {
      if (paused[d]) continue;
      LanReports& reports = *slot(d).lan.reports;
      std::optional<LanInbound> inbound;
      while (reports.inbound.try_receive([&](boost::system::error_code, LanInbound got) { inbound = std::move(got); })) {
        if (std::holds_alternative<lan_event::Pong>(inbound->event)) ++pongs[d];
        if (std::holds_alternative<lan_event::Frame>(inbound->event)) ++frames[d];
        if (take_inbound[d]) must_ok(deck(d).lan_event(std::move(*inbound)));
      }
      std::optional<LanFault> fault;
      while (reports.faults.try_receive([&](boost::system::error_code, LanFault got) { fault = std::move(got); })) {
        must_ok(deck(d).lan_fault(*fault));
      }
      while (slot(d).ops_changed->wait_for(0ms)) {
        ++ops_ticks[d];
        must_ok(deck(d).ops_changed_tick());
      }
    }
  }
  // Steps until `done`, with the runtime's tick every 25 rounds as the
  // real runtime ticks every 30 s: serving puts off a peer's second Want
  // within one engine tick until the next, so a wait without ticks hangs
  // whenever the peers' timing makes a Want come second. False after a
  // generous real bound. `with_ticks` false leaves the ticks out, for a
  // wait that must not change the runtimes' work.
  bool until(const std::function<bool()>& done, bool with_ticks = true) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (int round = 1; !done(); ++round) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // Before the round's step, so that `done` is asked right after it.
      if (with_ticks && round % 25 == 0) devices.carrier.tick();
      step();
    }
    return true;
  }
  // Steps until every job handed to the write pumps' pool so far has run
  // (the pool runs them in order).
  bool pool_drained() {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    asio::post(pool, [ran] { ran->store(true); });
    return until([&] { return ran->load(); }, false);
  }
  bool converged() {
    return devices.carrier.op_count(0) == devices.carrier.op_count(1) && devices.carrier.op_count(0) > 0;
  }
  int64_t ideas(size_t d) {
    std::lock_guard lock(devices.spaces[d]->db->mutex);
    return **devices.spaces[d]->db->value.query_int("SELECT COUNT(*) FROM items");
  }
};

TEST(LanSyncTest, TwoDevicesConvergeOverTheLinkAloneAndNothingIsAppliedTwiceWhenTheRelayReturns) {
  LanPair pair;
  capture(pair.devices, 0, 30);
  capture(pair.devices, 1, 20);
  pair.link();
  EXPECT_EQ(pair.devices.status(0).lan_peers, 1u);
  ASSERT_TRUE(pair.until([&] { return pair.converged() && pair.ideas(0) == 50 && pair.ideas(1) == 50; }));
  // Both keep editing with only the link between them.
  capture(pair.devices, 1, 5);
  ASSERT_TRUE(pair.until([&] { return pair.ideas(0) == 55; }));

  auto& carrier = pair.devices.carrier;
  const int64_t ops = carrier.op_count(0);
  carrier.relay_up(0);
  carrier.relay_up(1);
  ASSERT_TRUE(carrier.settle());
  ASSERT_TRUE(carrier.ok()) << carrier.failure_text();
  EXPECT_EQ(carrier.op_count(0), ops);
  EXPECT_EQ(carrier.op_count(1), ops);
  EXPECT_EQ(pair.ideas(1), 55);
  EXPECT_FALSE(pair.devices.status(1).error) << *pair.devices.status(1).error;
}

// Over LAN a batch counts as delivered once written; the link lost before
// the peer took it, the peer's Hello on the next link brings it back.
TEST(LanSyncTest, ABatchLostWithItsLinkAfterTheWriteComesBackWithTheNextHello) {
  LanPair pair;
  capture(pair.devices, 0, 3);
  pair.link();
  ASSERT_TRUE(pair.until([&] { return pair.ideas(1) == 3; }));

  pair.take_inbound[1] = false;  // what reaches b is lost from now on
  capture(pair.devices, 0, 4);
  // a's writer wrote the batch and committed it: its ops-changed notice.
  ASSERT_TRUE(pair.until([&] { return pair.slot(0).ops_changed->wait_for(0ms); }));
  const uint64_t generation = pair.slot(1).lan.links.at(pair.devices.id(0)).generation;
  pair.must_ok(pair.deck(1).lan_down(pair.devices.id(0), "测试掐断", generation));
  pair.must_ok(pair.deck(0).lan_down(pair.devices.id(1), "测试掐断", generation));
  EXPECT_EQ(*pair.devices.status(1).lan_warning,
            fmt::format("与 {} 的局域网直连已断:测试掐断", pair.devices.id(0)));
  for (int i = 0; i < 20; ++i) pair.step();
  EXPECT_EQ(pair.ideas(1), 3) << "the lost batch is not sent again without a Hello";

  pair.take_inbound[1] = true;
  pair.link(0x40);
  EXPECT_EQ(pair.slot(0).lan.links.at(pair.devices.id(1)).generation, 2u);
  ASSERT_TRUE(pair.until([&] { return pair.ideas(1) == 7; }));
}

// An op too large for one LAN frame: its batch is skipped by the link and
// given back without waking the runtime, so the link's writer does not
// take and skip the same batch for ever; nor does it read the batch from
// the op log again at every tick: only once the peer's work has changed.
TEST(LanSyncTest, ABatchTooLargeForALanFrameIsSkippedOnceAndDoesNotSpin) {
  LanPair pair;
  capture(pair.devices, 0, 1);
  pair.link();
  ASSERT_TRUE(pair.until([&] { return pair.ideas(1) == 1; }));
  // a serves b nothing more: what the link's first Hellos asked for is
  // done, so only a new Hello can bring b's asking for the batch below.
  const std::string b = pair.devices.id(1);
  ASSERT_TRUE(pair.until([&] {
    auto works = ops_serve::lock_ops(*pair.slot(0).ops);
    const ops_serve::PeerWork* work = works->work_of(b);
    return work == nullptr || (!work->has_work() && !work->inflight);
  }));
  {
    auto& shared = *pair.devices.spaces[0]->db;
    std::lock_guard lock(shared.mutex);
    db::Connection& conn = shared.value;
    const std::string last = **conn.query_text("SELECT hlc FROM oplog ORDER BY hlc DESC LIMIT 1");
    const int64_t seq = **conn.query_int("SELECT max(origin_seq) FROM oplog WHERE origin = ?1", pair.devices.id(0));
    const std::string item = **conn.query_text("SELECT id FROM items LIMIT 1");
    // The same wall time and device, the counter one up.
    const uint64_t counter = std::stoull(last.substr(14, 8), nullptr, 16) + 1;
    const std::string hlc = fmt::format("{}-{:08x}-{}", last.substr(0, 13), counter, pair.devices.id(0));
    const std::string payload = fmt::format(R"({{"field":"content","value":"{}"}})", std::string(1'200'000, 'x'));
    testing::must(conn.execute(
        "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
        "VALUES (?1, ?2, 'item', ?3, 'set_field', ?4, ?5)",
        clock::new_ulid(), hlc, item, payload, seq + 1));
  }
  pair.devices.carrier.local_ops_committed(0);
  // The offline hello round tells b what a holds; b asks for the new op
  // and a's writer is handed its batch. (This test once leant on a Want of
  // b's still being open from the link's first Hellos, a race with a's
  // writer that a loaded machine lost.)
  pair.must_ok(pair.deck(0).lan_offline_hello());
  // The status events that show the skip's warning (the offline
  // broadcast's own warning about the same batch may come between).
  const std::string skipped = "局域网 ops 帧封不出(局域网帧超上限(";
  int warned = 0;
  auto count_warnings = [&] {
    for (const SyncEvent& event : pair.devices.events(0)) {
      const auto* shown = std::get_if<SyncEvent::Status>(&event.kind);
      if (shown && shown->status.lan_warning && shown->status.lan_warning->starts_with(skipped)) ++warned;
    }
    return warned;
  };
  ASSERT_TRUE(pair.until([&] { return count_warnings() > 0; }));
  // Every prepare of a's serving work for b, the op-log read of its next
  // batch, draws that work's next token seq.
  auto prepares_of = [&](std::string_view target) {
    auto works = ops_serve::lock_ops(*pair.slot(0).ops);
    const ops_serve::PeerWork* work = works->work_of(target);
    return work ? std::pair(work->work_id, work->next_seq) : std::pair(uint64_t{0}, uint64_t{0});
  };
  auto prepares_for_b = [&] { return prepares_of(b); };
  // The same batch is a's own new content for every device, which the
  // offline broadcast cannot carry either.
  auto prepares_for_all = [&] { return prepares_of(crypto::kAllDevices); };
  // Two virtual minutes of runtime ticks with the relay down: each tick's
  // serving step wakes the writer, which must leave the batch unread while
  // nothing it was read from changed, and without a wake-up of its own.
  // Each tick waits until the writer has taken the wake-up, written what
  // was queued before it and finished whatever it gave the pool.
  const std::shared_ptr<LanLinkQueues> to_b = pair.slot(0).lan.links.at(b).queues;
  auto quiet_ticks = [&] {
    const auto before = prepares_for_b();
    const auto before_all = prepares_for_all();
    for (int minute = 0; minute < 4; ++minute) {
      pair.devices.carrier.now += 30s;
      pair.must_ok(pair.deck(0).ops_tick());
      EXPECT_TRUE(to_b->ops_wake.load()) << "the tick wakes b's writer";
      EXPECT_TRUE(pair.until([&] { return !to_b->ops_wake.load() && to_b->queued_bytes.load() == 0; }, false));
      EXPECT_TRUE(pair.pool_drained());
    }
    const auto after = prepares_for_b();
    EXPECT_EQ(after.first, before.first) << "b's serving work is the same one";
    EXPECT_EQ(prepares_for_all(), before_all) << "the broadcast batch is read again at ticks that changed nothing";
    return after.second - before.second;
  };
  const int ticks = pair.ops_ticks[0];
  EXPECT_EQ(quiet_ticks(), 0u) << "the skipped batch is read again at ticks that changed nothing for b";
  EXPECT_LE(pair.ops_ticks[0] - ticks, 2) << "the runtime is woken again and again for the same batch";

  // New work of a's own goes to every device; b's work still starts with
  // the skipped batch, which stays unread and unwarned.
  capture(pair.devices, 0, 1);
  for (int i = 0; i < 50; ++i) pair.step();
  EXPECT_LE(pair.ops_ticks[0] - ticks, 6);
  EXPECT_EQ(quiet_ticks(), 0u);
  EXPECT_EQ(count_warnings(), 1);
  EXPECT_EQ(pair.slot(0).lan.live(), 1u) << "the link stays";

  // b asks for a's ops from the first: b's work changes, so the writer
  // reads again, serves what fits and comes to the large batch again,
  // which it skips with a new warning and then leaves unread. (The warning
  // cleared first, so that the same text shows again.)
  auto& node_a = pair.devices.carrier.node(0);
  set_status(node_a.status, node_a.events.sender, [](SyncStatus& record) { record.lan_warning.reset(); });
  const auto before_want = prepares_for_b();
  const SyncConfig& cfg = pair.devices.carrier.node(1).cfg;
  Result<SharedFrame> want = seal_lan_frame(cfg.k_acc, cfg.account_id, b, pair.devices.id(0),
                                            engine::Msg{engine::Msg::Want{pair.devices.id(0), 1}});
  ASSERT_TRUE(want);
  ASSERT_FALSE(pair.slot(1).lan.enqueue(pair.devices.id(0), *want).failure);
  ASSERT_TRUE(pair.until([&] { return count_warnings() > 1; }));
  EXPECT_EQ(prepares_for_b().second - before_want.second, 2u) << "what fits, then the large batch once";
  EXPECT_EQ(quiet_ticks(), 0u);
  EXPECT_EQ(count_warnings(), 2);
  EXPECT_EQ(pair.slot(0).lan.live(), 1u);
}

// A device taken off the account's roster loses its link at once, and the
// roster kept for the account keeps it off LAN when the session ends and
// the relay is gone.
TEST(LanSyncTest, ADeviceDroppedFromTheRosterLosesItsLinkAndStaysOffLan) {
  LanPair pair;
  capture(pair.devices, 1, 2);
  pair.link();
  ASSERT_TRUE(pair.until([&] { return pair.ideas(0) == 2; }));
  const std::string a = pair.devices.id(0);
  const std::string b = pair.devices.id(1);
  const std::string account = pair.devices.carrier.node(0).cfg.account_id;
  auto& node = pair.devices.carrier.node(0);
  RosterApplied taken;
  {
    std::lock_guard lock(node.db->mutex);
    taken = take_server_roster(pair.slot(0), node.db->value, account, {sync_proto::RosterEntry{a, true}},
                               node.status, node.events.sender);
  }
  ASSERT_TRUE(taken.stored.ok());
  pair.must_ok(pair.deck(0).dispatch(std::move(taken.outputs)));
  EXPECT_EQ(pair.slot(0).lan.live(), 0u);
  EXPECT_EQ(pair.devices.status(0).lan_peers, 0u);
  EXPECT_EQ(*pair.devices.status(0).lan_warning, fmt::format("与 {} 的局域网直连已断:它已不在本账户的设备名单里", b));

  // The session ends: the kept roster, not "every device", stands.
  RosterApplied restored;
  {
    std::lock_guard lock(node.db->mutex);
    restored = restore_roster(pair.slot(0), node.db->value, account, node.status, node.events.sender);
  }
  ASSERT_TRUE(restored.stored.ok());
  pair.link(0x10);
  EXPECT_EQ(pair.slot(0).lan.live(), 0u) << "b dials again and is refused";
  capture(pair.devices, 1, 1);
  for (int i = 0; i < 20; ++i) pair.step();
  EXPECT_EQ(pair.ideas(0), 2);
}

TEST(LanSyncTest, TheTickPingsLiveLinksAndTakesSilentOnesDown) {
  LanPair pair;
  pair.link();
  auto& carrier = pair.devices.carrier;
  const std::string b = pair.devices.id(1);
  // A Ping answered by a Pong refreshes both ends.
  carrier.now += 89s;
  pair.must_ok(pair.deck(0).lan_beat());
  EXPECT_EQ(pair.slot(0).lan.live(), 1u) << "89 s of silence is alive";
  ASSERT_TRUE(pair.until([&] { return pair.pongs[0] == 1; }));
  EXPECT_EQ(pair.slot(0).lan.links.at(b).last_rx, carrier.now);

  // From now on b's runtime does nothing: a hears no Pong.
  pair.paused[1] = true;
  carrier.now += 30s;
  pair.must_ok(pair.deck(0).lan_beat());
  for (int i = 0; i < 10; ++i) pair.step();
  carrier.now += 60s;
  pair.must_ok(pair.deck(0).lan_beat());
  EXPECT_EQ(pair.slot(0).lan.live(), 0u) << "90 s of silence";
  EXPECT_EQ(*pair.devices.status(0).lan_warning, fmt::format("与 {} 的局域网直连已断:链路静默超时(90 秒无帧)", b));
  EXPECT_EQ(pair.devices.status(0).lan_peers, 0u);
}

TEST(LanSyncTest, LinksRefusedAtAdoption) {
  struct Case {
    const char* what;
    std::function<void(LanPair&)> before;
    std::optional<std::string> warning;
  } cases[] = {
      {"generations used up", [](LanPair& p) { p.slot(0).lan.next_generation = UINT64_MAX; },
       "局域网链路代次号已用尽,本机不再接受新的直连"},
      {"no engine", [](LanPair& p) { p.slot(0).retire(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LanPair pair;
    c.before(pair);
    pair.link();
    EXPECT_EQ(pair.slot(0).lan.live(), 0u);
    EXPECT_EQ(pair.devices.status(0).lan_warning, c.warning);
  }
}

TEST(LanSyncTest, ABootMessageOverLanIsRefused) {
  LanPair pair;
  pair.link();
  const std::string a = pair.devices.id(0);
  const std::string b = pair.devices.id(1);
  const SyncConfig& cfg = pair.devices.carrier.node(0).cfg;
  boot::BootMsg msg{boot::BootMsg::Req{}};
  const crypto::FrameCtx ctx{cfg.account_id, a, b, crypto::Domain::Snapshot};
  Result<SharedFrame> frame =
      lan_wire_bytes(lan::LanWire{lan::LanWire::Frame{a, b, crypto::seal_msg(cfg.k_acc.view(), ctx, msg)}});
  ASSERT_TRUE(frame);
  ASSERT_FALSE(pair.slot(0).lan.enqueue(b, *frame).failure);
  ASSERT_TRUE(pair.until([&] { return pair.devices.status(1).lan_warning.has_value(); }));
  EXPECT_EQ(*pair.devices.status(1).lan_warning, fmt::format("拒收 {} 经局域网发来的引导帧", a));
}

// ----- the offline pump

TEST(LanSyncTest, TheOfflineTickTakesALinkDownAfter90SecondsOfSilenceNot89) {
  const struct {
    std::chrono::seconds silence;
    size_t live;
  } cases[] = {{89s, 1}, {90s, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence.count());
    LanPair pair;
    pair.link();
    const SyncConfig& cfg = pair.devices.carrier.node(0).cfg;
    std::optional<SteadyTime> hello;
    EXPECT_FALSE(pair.pump(0, pump_event::Tick{}, pair.devices.carrier.now + c.silence, &cfg, hello));
    EXPECT_EQ(pair.slot(0).lan.live(), c.live);
    EXPECT_EQ(pair.devices.status(0).lan_peers, c.live);
    if (c.live == 0) {
      EXPECT_EQ(*pair.devices.status(0).lan_warning,
                fmt::format("与 {} 的局域网直连已断:链路静默超时(90 秒无帧)", pair.devices.id(1)));
    }
  }
}

TEST(LanSyncTest, TheOfflineHelloRoundHellosEveryLinkedPeerAndComesAgainAMinuteLater) {
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a linked peer" : "no linked peer");
    LanPair pair;
    if (linked) pair.link();
    ASSERT_TRUE(pair.until([&] { return pair.frames[1] > 0 || !linked; }));
    for (int i = 0; i < 20; ++i) pair.step();
    const int before = pair.frames[1];
    const SyncConfig& cfg = pair.devices.carrier.node(0).cfg;
    const SteadyTime now = pair.devices.carrier.now;
    std::optional<SteadyTime> hello = now;
    EXPECT_FALSE(pair.pump(0, pump_event::HelloRound{}, now, &cfg, hello));
    EXPECT_EQ(hello, now + 60s);
    if (linked) {
      EXPECT_TRUE(pair.until([&] { return pair.frames[1] > before; })) << "b hears a's Hello";
    } else {
      EXPECT_FALSE(pair.devices.status(0).error);
    }
  }
}

// An event is applied only for the identity the runtime started with; a
// changed one makes the runtime reload, and without a configuration the
// event is dropped (an adopted link closes).
TEST(LanSyncTest, TheOfflinePumpAppliesAnEventOnlyForTheStoredIdentity) {
  enum class Given { Own, Other, None };
  const struct {
    const char* what;
    Given given;
    bool reload;
    size_t live;
  } cases[] = {
      {"its own identity", Given::Own, false, 1},
      {"another device key", Given::Other, true, 0},
      {"no configuration", Given::None, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LanPair pair;
    SyncConfig cfg = pair.devices.carrier.node(0).cfg;
    if (c.given == Given::Other) cfg.device_key = crypto::SecretKey32(std::array<unsigned char, 32>{0x42});
    auto [at_a, at_b] = pair.connected();
    std::optional<SteadyTime> hello;
    EXPECT_EQ(pair.pump(0, pump_event::Adopted{std::move(at_a)}, pair.devices.carrier.now,
                        c.given == Given::None ? nullptr : &cfg, hello),
              c.reload);
    EXPECT_EQ(pair.slot(0).lan.live(), c.live);
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
