// A space runtime's LAN side as its run loop drives it, on virtual time:
// links handed to the runtime's seat as its listener would hand them (a
// connected loopback socket whose far end the test plays as the peer),
// inside a session with a scripted server and in the offline wait between
// sessions. The dial cases run in a network namespace of this thread's own,
// where the runtime's subnet has neighbours the test listens as; without
// root or iproute2 they skip with the reason.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include "notes/ideas.h"
#include "session_fixture.h"
#include "support/relay_process.h"
#include "support/remote_ops.h"
#include "support/scripted_server.h"
#include "sync/lan/lan_peer_ad.h"
#include "sync/lan/lan_wire.h"
#include "sync/lan_net/dialer.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/common/config.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/lan/lan_frames.h"
#include "sync/transport/common/peer_ads.h"
#include "sync/transport/session/run.h"

namespace quorvel::sync::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace transport::testing;
using quorvel::testing::ScriptConn;
using quorvel::testing::ScriptedServer;
using supervisor::testing::SupervisorFixture;
using sync_proto::ClientMsg;
using ServerMsg = sync_proto::ServerMsg;

// The server of the session: signs the client in, answers each Ping with a
// Pong (so that virtual ticks keep the session) and each Send with an Ack,
// and sends what the test queues.
struct LanRelay {
  std::mutex mutex;
  std::deque<ServerMsg> outbox;  // guarded by mutex
  std::atomic<int> pings{0};

  void queue(ServerMsg msg) {
    std::lock_guard lock(mutex);
    outbox.push_back(std::move(msg));
  }

  void serve(ScriptConn& c) {
    c.send(ServerMsg{ServerMsg::Challenge{quorvel::testing::script_nonce()}});
    if (!c.recv(10s) || !c.send(ServerMsg{ServerMsg::Authed{}})) return;
    while (!c.gone()) {
      if (auto msg = c.recv(20ms)) {
        if (std::holds_alternative<ClientMsg::Ping>(msg->kind)) {
          c.send(ServerMsg{ServerMsg::Pong{}});
          ++pings;
        } else if (auto* send = std::get_if<ClientMsg::Send>(&msg->kind)) {
          c.send(ServerMsg{ServerMsg::Ack{send->n}});
        }
      }
      std::deque<ServerMsg> due;
      {
        std::lock_guard lock(mutex);
        due.swap(outbox);
      }
      for (const ServerMsg& msg : due) c.send(msg);
    }
  }
};

// One space on virtual time whose stored server is `url`.
struct LanWorld {
  LanWorld(const std::string& url, Timing timing)
      : f(8, supervisor::RuntimeSetup{run_body, TimeSource(time), timing}) {
    auto& space = f.new_space();
    device_id = *quorvel::testing::must(meta_get(space.conn, "device_id"));
    std::array<unsigned char, 32> k_acc{};
    std::array<unsigned char, 32> seed{};
    randombytes_buf(k_acc.data(), k_acc.size());
    randombytes_buf(seed.data(), seed.size());
    quorvel::testing::must_ok(save_config(space.conn, account, k_acc, seed, url, true));
    runtime = quorvel::testing::must(f.activate(space, f.spec("main")));
    f.run_in_background();
  }

  SyncConfig config() {
    std::lock_guard lock(runtime->db->mutex);
    return *quorvel::testing::must(load_config(runtime->db->value));
  }
  uint64_t lan_peers() { return runtime->status_copy().lan_peers; }
  std::string lan_warning() { return runtime->status_copy().lan_warning.value_or(""); }

  void exec(const std::string& sql) {
    std::lock_guard lock(runtime->db->mutex);
    quorvel::testing::must_ok(runtime->db->value.exec(sql));
  }

  // Declared before the fixture, which the runtime's time source names.
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  SupervisorFixture f;
  std::string account = relay::testing::new_ulid();
  std::string device_id;
  SpaceRuntime runtime;
  // The peers' ends: blocking sockets of their own context.
  asio::io_context far_io;
};

// The peer's end of one link.
struct FarEnd {
  std::string peer;
  std::unique_ptr<tcp::socket> socket;
  std::vector<uint8_t> gathered;
  bool ended = false;

  // Takes what has arrived, without waiting.
  void gather() {
    socket->non_blocking(true);
    uint8_t chunk[65536];
    for (;;) {
      boost::system::error_code error;
      const size_t n = socket->read_some(asio::buffer(chunk), error);
      if (error == asio::error::would_block) return;
      if (error || n == 0) {
        ended = true;
        return;
      }
      gathered.insert(gathered.end(), chunk, chunk + n);
    }
  }

  std::optional<lan::LanWire> take_wire() {
    if (gathered.size() < 4) return std::nullopt;
    const size_t length =
        (size_t{gathered[0]} << 24) | (size_t{gathered[1]} << 16) | (size_t{gathered[2]} << 8) | gathered[3];
    if (gathered.size() < 4 + length) return std::nullopt;
    const std::vector<uint8_t> body(gathered.begin() + 4, gathered.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    gathered.erase(gathered.begin(), gathered.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    auto decoded = lan::decode_wire(body, true);
    if (!decoded) throw std::runtime_error(decoded.error().text());
    return std::move(*decoded);
  }

  // Reads messages until one passes `wanted`: false once the link ended or
  // after a generous real bound (a hang, not a timing assumption).
  bool until(const std::function<bool(const lan::LanWire&)>& wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      gather();
      while (std::optional<lan::LanWire> wire = take_wire()) {
        if (wanted(*wire)) return true;
      }
      if (ended || std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  // Whether the runtime closed its end, waiting for it.
  bool closed() {
    until([](const lan::LanWire&) { return false; });
    return ended;
  }

  void write(const std::vector<uint8_t>& bytes) {
    socket->non_blocking(false);
    asio::write(*socket, asio::buffer(bytes));
  }
};

// Hands the runtime a link from `peer` through its seat, as its listener
// does after a handshake; its link id starts with `id_first` (of two links
// of one peer the table keeps the smaller id).
FarEnd link(LanWorld& w, const std::string& peer, uint8_t id_first = 0x80) {
  AdoptSender adopt;
  EXPECT_TRUE(eventually([&] { return (adopt = w.f.lan->adopt_sender_for_tests("main")) != nullptr; }));
  tcp::acceptor acceptor(w.far_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  FarEnd end{peer, std::make_unique<tcp::socket>(w.far_io), {}, false};
  end.socket->connect(acceptor.local_endpoint());
  AdoptedLink adopted{std::make_shared<lan_net::LanStream>(acceptor.accept(asio::make_strand(w.f.io))), peer, {}};
  adopted.link_id[0] = id_first;
  EXPECT_EQ(adopt->try_put(std::move(adopted)), AdoptPut::Taken);
  return end;
}

// The engine message a Frame of the link carries, sealed by this device.
std::optional<engine::Msg> msg_of(const SyncConfig& cfg, const lan::LanWire& wire) {
  const auto* frame = std::get_if<lan::LanWire::Frame>(&wire.body);
  if (frame == nullptr) return std::nullopt;
  deck::Opened opened = deck::open_deliver(cfg, frame->from, frame->to, frame->blob);
  const auto* peer = std::get_if<deck::opened::Peer>(&opened);
  if (peer == nullptr) return std::nullopt;
  return peer->msg;
}

bool is_hello(const SyncConfig& cfg, const lan::LanWire& wire) {
  std::optional<engine::Msg> msg = msg_of(cfg, wire);
  return msg && std::holds_alternative<engine::Msg::Hello>(msg->body);
}

// Moves virtual time on by one tick and waits until the server has the
// tick's Ping: the tick is being handled.
void tick(LanWorld& w, LanRelay& relay, const Timing& timing) {
  const int before = relay.pings;
  w.time->advance(timing.tick);
  ASSERT_TRUE(eventually([&] { return relay.pings > before; }));
}

TEST(RunLanScriptedTest, InASessionALinkIsAdoptedItsPeersFramesReachTheEngineAndTheTickPingsIt) {
  LanRelay relay;
  ScriptedServer server([&](ScriptConn& c) { relay.serve(c); });
  const Timing timing;  // the product's durations, on virtual time
  LanWorld w(server.url(), timing);
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "online"; })) << error_of(w.runtime);
  const SyncConfig cfg = w.config();

  // The peer: a space of its own with one idea in its op log.
  quorvel::testing::TestSpace peer_space;
  const std::string peer = *quorvel::testing::must(meta_get(peer_space.conn, "device_id"));
  quorvel::testing::must(notes::capture(peer_space.conn, peer_space.clock, "从局域网来"));
  const std::vector<replay::RemoteOp> ops = quorvel::testing::logged_remote_ops(peer_space.conn);

  // An adopted link is put in the table; the engine's leg comes up and
  // says Hello over it.
  FarEnd far = link(w, peer);
  EXPECT_TRUE(eventually([&] { return w.lan_peers() == 1; }));
  EXPECT_TRUE(far.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));

  // A frame from the peer reaches the engine: its ops are applied.
  const Result<SharedFrame> frame =
      seal_lan_frame(cfg.k_acc, cfg.account_id, peer, w.device_id, engine::Msg{engine::Msg::Ops{peer, ops}});
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  far.write(**frame);
  EXPECT_TRUE(eventually([&] {
    const std::set<std::string> held = op_ids(w.runtime);
    return std::all_of(ops.begin(), ops.end(), [&](const replay::RemoteOp& op) { return held.contains(op.op_id); });
  }));

  // The tick's LAN beat pings the link.
  tick(w, relay, timing);
  EXPECT_TRUE(far.until([](const lan::LanWire& wire) { return std::holds_alternative<lan::LanWire::Ping>(wire.body); }));
  EXPECT_EQ(w.lan_peers(), 1u);
  EXPECT_EQ(state_of(w.runtime), "online");
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(RunLanScriptedTest, InASessionALinkThatFailsOrFallsSilentIsTakenDownAndALaterLinkOfThePeerComesUp) {
  const Timing timing;
  const struct Case {
    const char* what;
    // Brings the link down.
    std::function<void(LanWorld&, LanRelay&, FarEnd&)> end_link;
    std::string reason;  // the lan_warning after the peer's id, or "" for any
  } cases[] = {
      {"the peer closes its end", [](LanWorld&, LanRelay&, FarEnd& far) { far.socket->close(); }, ""},
      {"the peer sends nothing for 90 s",
       [&](LanWorld& w, LanRelay& relay, FarEnd&) {
         for (int i = 0; i < 3; ++i) tick(w, relay, timing);
       },
       "链路静默超时(90 秒无帧)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    LanRelay relay;
    ScriptedServer server([&](ScriptConn& c) { relay.serve(c); });
    LanWorld w(server.url(), timing);
    ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "online"; })) << error_of(w.runtime);
    const SyncConfig cfg = w.config();
    const std::string peer = quorvel::testing::device_id('P');
    FarEnd far = link(w, peer, 0x10);
    ASSERT_TRUE(eventually([&] { return w.lan_peers() == 1; }));
    ASSERT_TRUE(far.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));

    test.end_link(w, relay, far);
    const std::string down = "与 " + peer + " 的局域网直连已断:";
    EXPECT_TRUE(eventually([&] { return w.lan_peers() == 0 && w.lan_warning().starts_with(down); }))
        << w.lan_warning();
    if (!test.reason.empty()) {
      EXPECT_EQ(w.lan_warning(), down + test.reason);
      EXPECT_TRUE(far.closed());
    }
    // The link left the table: a new link of the peer, which would lose to
    // the old one were it still there, is taken and greeted.
    FarEnd again = link(w, peer, 0x80);
    EXPECT_TRUE(eventually([&] { return w.lan_peers() == 1; }));
    EXPECT_TRUE(again.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));
    EXPECT_EQ(state_of(w.runtime), "online");
    EXPECT_EQ(server.accepted(), 1u);
  }
}

TEST(RunLanScriptedTest, APeerTheRelayReportsOfflineIsSentAHelloOverItsLink) {
  LanRelay relay;
  ScriptedServer server([&](ScriptConn& c) { relay.serve(c); });
  const Timing timing;  // nothing moves virtual time: no tick, no round
  LanWorld w(server.url(), timing);
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "online"; })) << error_of(w.runtime);
  const SyncConfig cfg = w.config();
  const std::string peer = quorvel::testing::device_id('P');
  FarEnd far = link(w, peer);
  ASSERT_TRUE(far.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));

  relay.queue(ServerMsg{ServerMsg::Peer{peer, true}});
  ASSERT_TRUE(eventually([&] { return w.runtime->status_copy().peers_online == 1; }));
  // Gone from the relay, still on the LAN: what it misses comes by the
  // link, starting with a Hello.
  relay.queue(ServerMsg{ServerMsg::Peer{peer, false}});
  EXPECT_TRUE(far.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));
  EXPECT_TRUE(eventually([&] { return w.runtime->status_copy().peers_online == 0; }));
  // An offline report of a device the session never had online still
  // sets the count.
  relay.queue(ServerMsg{ServerMsg::Peer{quorvel::testing::device_id('Q'), false}});
  relay.queue(ServerMsg{ServerMsg::Peer{peer, true}});
  EXPECT_TRUE(eventually([&] { return w.runtime->status_copy().peers_online == 1; }));
  EXPECT_EQ(state_of(w.runtime), "online");
}

TEST(RunLanScriptedTest, LanPeersAreGreetedAtOnceWhileTheNextSessionConnects) {
  // The second connection is never signed in: the runtime stays in its
  // connect phase.
  LanRelay relay;
  std::atomic<int> connections{0};
  ScriptedServer server([&](ScriptConn& c) {
    if (connections++ == 0) {
      relay.serve(c);
    } else {
      c.client_gone(30s);
    }
  });
  const Timing timing;
  LanWorld w(server.url(), timing);
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "online"; })) << error_of(w.runtime);
  const SyncConfig cfg = w.config();
  FarEnd far = link(w, quorvel::testing::device_id('P'));
  ASSERT_TRUE(far.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));

  // A configuration notice ends the session; the next one connects.
  ASSERT_EQ(w.runtime->control.try_send(Control{Control::ConfigChanged{}}), ControlSend::Queued);
  ASSERT_TRUE(server.wait_accepted(2, 20s));
  EXPECT_TRUE(far.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); }));
  EXPECT_EQ(state_of(w.runtime), "connecting");
}

// A server that refuses every connection: the runtime stays in its offline
// wait.
std::string refused_url() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

TEST(RunLanScriptedTest, AnOfflineHelloRoundWhoseHelloFailsForOneOfThreePeersSendsNoneThenAllAtTheNextRound) {
  // Only the hello round moves: no tick, no second server attempt.
  Timing timing;
  timing.tick = 24h;
  timing.backoff_first = 24h;
  timing.backoff_max = 24h;
  LanWorld w(refused_url(), timing);
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "offline"; }));
  const SyncConfig cfg = w.config();
  std::vector<FarEnd> ends;
  for (char fill : {'A', 'B', 'C'}) ends.push_back(link(w, quorvel::testing::device_id(fill)));
  ASSERT_TRUE(eventually([&] { return w.lan_peers() == 3; }));

  // Each peer pings its link and reads up to the Pong: what came before
  // the Pong was sent before the runtime took the Ping.
  const auto fence = [&] {
    std::vector<int> hellos;
    const Result<SharedFrame> ping = lan_wire_bytes(lan::LanWire{lan::LanWire::Ping{}});
    for (FarEnd& end : ends) end.write(**ping);
    for (FarEnd& end : ends) {
      int seen = 0;
      EXPECT_TRUE(end.until([&](const lan::LanWire& wire) {
        if (is_hello(cfg, wire)) ++seen;
        return std::holds_alternative<lan::LanWire::Pong>(wire.body);
      })) << end.peer;
      hellos.push_back(seen);
    }
    return hellos;
  };
  fence();

  // The database fails the first peer's Hello (the op log cannot be read);
  // the round drops the Hellos of the other two and shows why.
  const std::string before = error_of(w.runtime);
  w.exec("ALTER TABLE oplog RENAME TO oplog_away");
  w.time->advance(timing.hello_round);
  EXPECT_TRUE(eventually([&] { return error_of(w.runtime) != before; }));
  EXPECT_NE(error_of(w.runtime).find("oplog"), std::string::npos) << error_of(w.runtime);
  w.exec("ALTER TABLE oplog_away RENAME TO oplog");
  EXPECT_EQ(fence(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(w.lan_peers(), 3u);

  // The next round comes a whole round later, not before, and greets all
  // three.
  w.time->advance(timing.hello_round - 1s);
  EXPECT_EQ(fence(), (std::vector<int>{0, 0, 0}));
  w.time->advance(1s);
  for (FarEnd& end : ends) {
    EXPECT_TRUE(end.until([&](const lan::LanWire& wire) { return is_hello(cfg, wire); })) << end.peer;
  }
  EXPECT_EQ(state_of(w.runtime), "offline");
}


// This thread in a network namespace of its own while the value lives,
// with loopback up and 10.77.0.1/24 on it: the runtime's one private
// subnet, whose other addresses are local too, so that the test can
// listen as the runtime's neighbours there. Threads started meanwhile
// stay in it; they end with the test.
struct OwnNetns {
  int home = -1;
  std::string why_not;

  OwnNetns() {
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) {
      why_not = std::string("no network namespace to come back to: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      why_not = std::string("cannot make a network namespace: ") + std::strerror(errno);
      close(home);
      home = -1;
      return;
    }
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0 ||
        std::system("ip addr add 10.77.0.1/24 dev lo >/dev/null 2>&1") != 0) {
      why_not = "iproute2 cannot set up the namespace";
    }
  }
  ~OwnNetns() {
    if (home < 0) return;
    if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the next tests would run in the wrong network
    close(home);
  }
};

// A neighbour the runtime dials: a listener on `address`, its
// advertisement as the runtime stores it (a key, the port, received now).
struct Neighbour {
  Neighbour(asio::io_context& io, const std::string& id, const std::string& address)
      : peer(id), acceptor(io, tcp::endpoint(asio::ip::make_address_v4(address), 0)) {
    ad.pubkey.resize(32);
    randombytes_buf(ad.pubkey.data(), ad.pubkey.size());
    ad.ad_seq = 1;
    ad.listen = lan::LanListen{acceptor.local_endpoint().port(), {address}};
    ad.received_at = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // The runtime's dial: accepted, its first frame (the Intro) read, then
  // left waiting for an answer that never comes.
  bool take_dial() {
    acceptor.non_blocking(true);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket = acceptor.accept(error);
      if (!error) {
        far.emplace(FarEnd{peer, std::make_unique<tcp::socket>(std::move(socket)), {}, false});
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    far->gather();
    return eventually([&] {
      far->gather();
      return far->gathered.size() >= 4 || far->ended;
    }) && !far->ended;
  }

  std::string peer;
  tcp::acceptor acceptor;
  lan::LanPeerAd ad;
  std::optional<FarEnd> far;
};

TEST(RunLanScriptedTest, InASessionTheDialRoundRunsAtItsDeadlineAndARosterThatDeniesAPeerAbortsItsDial) {
  OwnNetns netns;
  if (!netns.why_not.empty()) GTEST_SKIP() << netns.why_not;
  LanRelay relay;
  ScriptedServer server([&](ScriptConn& c) { relay.serve(c); });
  // A round period of the runtime's own, shorter than the dialer's
  // default, and shorter than a dial's 2 s wait for its answer: the round
  // that the session's start makes due may still be on its way when the
  // test sees "online", and a dial it starts must still be open once the
  // test has stepped a round on.
  Timing timing;
  timing.dial_round = 1s;
  LanWorld w(server.url(), timing);
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "online"; })) << error_of(w.runtime);
  // Ids that sort after this device's: a device that listens dials only
  // those.
  Neighbour kept(w.far_io, quorvel::testing::device_id('Y'), "10.77.0.2");
  Neighbour denied(w.far_io, quorvel::testing::device_id('Z'), "10.77.0.3");
  ASSERT_GT(kept.peer, w.device_id);
  {
    // Stored after the connect phase's round: the session's round or the
    // next one finds them.
    std::lock_guard lock(w.runtime->db->mutex);
    for (Neighbour* n : {&kept, &denied}) quorvel::testing::must_ok(write_peer_ad(w.runtime->db->value, n->peer, n->ad));
  }
  w.time->advance(timing.dial_round);
  ASSERT_TRUE(kept.take_dial());
  ASSERT_TRUE(denied.take_dial());

  // The roster keeps one of the two: the other's dial is aborted, its
  // connection closed.
  ServerMsg::Roster roster{std::nullopt, 1, {{w.device_id, true}, {kept.peer, false}}};
  relay.queue(ServerMsg{roster});
  EXPECT_TRUE(denied.far->closed());
  // A later roster, once shown, tells that the first was applied whole.
  roster.revision = 2;
  roster.devices.push_back({quorvel::testing::device_id('X'), false});
  relay.queue(ServerMsg{roster});
  ASSERT_TRUE(eventually([&] { return roster_size(w.runtime) == 3; }));
  kept.far->gather();
  EXPECT_FALSE(kept.far->ended) << "the kept peer's dial goes on";
  EXPECT_EQ(state_of(w.runtime), "online");
}

TEST(RunLanScriptedTest, ALanPeerBackedOffWhileTheRelayWasAwayIsDialledAsSoonAsTheRelayIsBack) {
  OwnNetns netns;
  if (!netns.why_not.empty()) GTEST_SKIP() << netns.why_not;
  // The relay closes every connection until it is back.
  std::atomic<bool> back{false};
  LanRelay relay;
  ScriptedServer server([&](ScriptConn& c) {
    if (back) {
      relay.serve(c);
    } else {
      c.close();
    }
  });
  Timing timing;
  timing.tick = 24h;
  timing.backoff_first = 2s;
  timing.backoff_max = 2s;
  timing.dial_round = 4s;
  LanWorld w(server.url(), timing);
  ASSERT_TRUE(eventually([&] { return state_of(w.runtime) == "offline"; })) << state_of(w.runtime);
  Neighbour peer(w.far_io, quorvel::testing::device_id('Y'), "10.77.0.2");
  ASSERT_GT(peer.peer, w.device_id);
  {
    std::lock_guard lock(w.runtime->db->mutex);
    quorvel::testing::must_ok(write_peer_ad(w.runtime->db->value, peer.peer, peer.ad));
  }
  // A round dials the peer, and the dial fails: the peer is backed off
  // for the first 15 s after the dial began.
  w.time->advance(timing.dial_round);
  ASSERT_TRUE(peer.take_dial());
  peer.far->socket->close();

  back = true;
  for (int step = 0; step < 10 && state_of(w.runtime) != "online"; ++step) {
    w.time->advance(500ms);
    eventually([&] { return state_of(w.runtime) == "online"; }, 500ms);
  }
  ASSERT_EQ(state_of(w.runtime), "online") << error_of(w.runtime);
  // Within the back-off, without a further step of time.
  EXPECT_TRUE(peer.take_dial());
}

}  // namespace
}  // namespace quorvel::sync::transport
