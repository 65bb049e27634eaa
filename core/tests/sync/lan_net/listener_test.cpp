// The listener and the dial task over real sockets on loopback (the test
// setting), with every time limit on virtual time: a dial links both
// queues with one link id; bad input is closed unanswered and costs its
// token; outcomes that return or keep the token, an identity change
// mid-handshake among them; a ninth connection closed unread; the dial
// task's walk over its addresses; the bind's fallback port; loopback
// refused without the setting.
#include "sync/lan_net/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sync/lan_net/dial_task.h"
#include "sync/lan_net/lan_device.h"

namespace quorvel::sync::lan_net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LanDevice;

// Plays both ends of the LAN handshake on one thread and checks who gets a link, who is closed and
// what becomes of the admission token. Loop drives the listener and the dial tasks, while RawPeer
// and ScriptedListener use blocking or polled sockets that the test moves on itself between slices
// of the loop. A typical test registers a seat, connects, runs the loop until the counts settle,
// and then reads queues and tokens. Time limits expire when a test advances the virtual clock, so
// a connection that closes without an advance was closed for another reason.
const lan::Ipv4 kListenIp{127, 0, 0, 2};

// The listener's run time on the test thread, on virtual time.
struct Loop {
  asio::io_context io;
  // Keeps the context from stopping when it runs out of handlers. A stopped context would return
  // at once from later run_for and poll calls and leave new work undone until it was restarted.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<transport::VirtualTime> vt = std::make_shared<transport::VirtualTime>();
  transport::TimeSource time{vt};

  // Runs the loop until `done` holds; false when it did not within a
  // generous real bound (a hang, not a timing assumption).
  bool until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // The condition is checked before any handler runs, so one that already holds leaves the loop
    // untouched. Conditions may also poll the hand-driven sockets, which is how those make
    // progress between the 2 ms slices.
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.run_for(2ms);
    }
    return true;
  }
  // Moves virtual time once `armed` timers wait, then lets them act.
  void advance(std::chrono::milliseconds by, size_t armed) {
    // A timer armed after the clock has moved would count from the later time and not fire, so the
    // wait for the armed timers must come first.
    ASSERT_TRUE(until([&] { return vt->waiting() >= armed; }));
    vt->advance(by);
    io.poll();
  }

  // Port 0 lets the system choose a free port, which register_seat then returns. Loopback is
  // allowed by default because the sockets in these tests live there.
  std::shared_ptr<LanAdmission> admission(bool loopback = true, uint16_t port = 0) {
    ListenerOptions options;
    options.port = port;
    options.allow_loopback_for_tests = loopback;
    options.time = time;
    return make_lan_admission(io.get_executor(), options);
  }
  // Dial tasks run on the same context and the same virtual clock as the listener, so one advance
  // moves the limits of both sides.
  DialSpawn spawner() { return dial_task_spawn(io.get_executor(), DialOptions{time}); }
};

// A client that is not a device: blocking connect from 127.0.0.3, then
// polled without blocking.
struct RawPeer {
  asio::io_context io;
  tcp::socket socket{io};
  std::string received;
  bool closed = false;

  // The source address is bound explicitly because the listener counts connections by address. The
  // blocking connect returns although the loop is not running, since the kernel completes it for a
  // listening socket. Blocking is switched off afterwards, because a read that waited would hold
  // up the thread that has to run the loop.
  explicit RawPeer(uint16_t port, const char* source = "127.0.0.3") {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), port));
    socket.non_blocking(true);
  }
  // Throws on failure. The socket no longer blocks, so this is meant for frames small enough for
  // the send buffer to take whole.
  void send(const std::vector<uint8_t>& bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Reads at most 512 bytes a call, and a call that gets data reports no end yet, so closure shows
  // on a later call. An orderly end and a reset both count as closed; would_block means open with
  // nothing to read.
  bool poll_closed() {
    char buffer[512];
    boost::system::error_code error;
    const size_t n = socket.read_some(asio::buffer(buffer), error);
    received.append(buffer, n);
    if (error && error != asio::error::would_block) closed = true;
    return closed;
  }
};

// Listeners that take TCP connections and never say a word.
struct SilentListener {
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<tcp::socket>> taken;
  // Accepting starts in the constructor, but a connection appears in taken only once the loop has
  // run the handler.
  explicit SilentListener(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0)) {
    take();
  }
  void take() {
    auto socket = std::make_shared<tcp::socket>(acceptor.get_executor());
    acceptor.async_accept(*socket, [this, socket](boost::system::error_code error) {
      // Destroying the acceptor cancels the pending accept with an error, so the handler must
      // return before it touches this object.
      if (error) return;
      // Keeping the socket holds the connection open. If it were dropped, the dialer would see an
      // end of stream instead of silence.
      taken.push_back(socket);
      take();
    });
  }
  lan::DialCandidate candidate() const { return {kListenIp, acceptor.local_endpoint().port()}; }
};

// A listening device played by hand on 127.0.0.2, polled without blocking:
// it takes one connection and gathers what arrives; the test writes its
// answers on the socket at the step it chooses.
struct ScriptedListener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0)};
  tcp::socket socket{io};
  std::string received;
  bool closed = false;

  // With blocking off, accept reports an error when nobody has connected yet, and poll turns that
  // into false.
  ScriptedListener() { acceptor.non_blocking(true); }
  lan::DialCandidate candidate() const { return {kListenIp, acceptor.local_endpoint().port()}; }
  // True means that a connection has been taken, not that data has arrived, so callers also look
  // at received or closed. The socket is not open until the accept succeeds, which is how the
  // first phase is told from the second.
  bool poll() {
    boost::system::error_code error;
    if (!socket.is_open()) {
      acceptor.accept(socket, error);
      if (error) return false;
      socket.non_blocking(true);
    }
    char buffer[512];
    const size_t n = socket.read_some(asio::buffer(buffer), error);
    received.append(buffer, n);
    if (error && error != asio::error::would_block) closed = true;
    return true;
  }
};

uint16_t refusing_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
  return a.local_endpoint().port();  // closed when `a` goes: connects are refused
}

// Field lengths are not checked on the way out, which lets the bad-input rows send a short nonce
// or sender id in an otherwise proper frame.
std::vector<uint8_t> frame_of(lan::LanWire::Intro intro) {
  return lan::frame_bytes(lan::LanWire{std::move(intro)}).value();
}

// The first whole frame at the front of `bytes`, once all of it is there.
std::optional<lan::LanWire> whole_frame(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // The prefix is big-endian: the bytes 0, 0, 0x10, 0x01 give 4,097. Widening to size_t before the
  // shifts keeps the top byte out of the sign bit of an int.
  const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
  if (bytes.size() < 4 + length) return std::nullopt;
  auto wire = lan::decode_wire(std::span<const uint8_t>(b + 4, length), false);
  // A frame that does not decode gives the same empty result as one still on its way, so a caller
  // that loops on this runs into its time bound.
  if (!wire) return std::nullopt;
  return std::move(wire).value();
}

// What a device's identity switch leaves in its space: the same account
// with another device key, so the runtime's identity is no longer current.
void switch_identity(LanDevice& device) {
  // One lock covers both calls, so a reader that takes the mutex cannot find the space between its
  // two identities. The fields of the LanDevice itself keep the old key and id.
  std::lock_guard lock(device.db->mutex);
  quorvel::testing::must_ok(transport::clear_config(device.db->value));
  quorvel::testing::must_ok(transport::save_config(device.db->value, testing::kLanAccount, device.k_acc,
                                                   quorvel::testing::key_of(0x77), "ws://relay", false));
}

TEST(LanListenerLoopback, ADialLinksBothQueuesWithOneLinkId) {
  Loop loop;
  LanDevice a(0x10), b(0x30);
  b.learn(a, 1, {"10.0.0.1"}, 0);  // only its key matters to the listener
  auto admission = loop.admission();
  // The seat must be registered before anyone connects, as its answer is where the port comes
  // from.
  const uint16_t port = admission->register_seat(b.seat("main")).value();
  // The dialer is given the key of B directly, so A needs no stored advertisement; B has to look
  // up the key of A, hence the learn above.
  TaskHandle dial = loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {{kListenIp, port}});
  ASSERT_TRUE(loop.until([&] { return a.queue->size() == 1 && b.queue->size() == 1 && dial.finished(); }));
  auto on_a = a.queue->try_take();
  auto on_b = b.queue->try_take();
  EXPECT_EQ(on_a->peer_device_id, b.device_id);
  EXPECT_EQ(on_b->peer_device_id, a.device_id);
  EXPECT_EQ(on_a->link_id, on_b->link_id);
  // The link reaches the queue before the connection is taken off the in-flight count, so the
  // tokens are read after that count is back at zero.
  ASSERT_TRUE(loop.until([&] { return admission->counts_for_tests().inflight == 0; }));
  // Virtual time has not moved, so a full bucket means the token was returned and not refilled.
  EXPECT_DOUBLE_EQ(admission->counts_for_tests().tokens, 10.0) << "an adopted link gives its token back";
}

TEST(LanListenerLoopback, BadInputIsClosedUnansweredAndKeepsItsToken) {
  lan::LanWire::Intro good{1, "01HDIAL000000000000000000D", std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2)};
  // Works on a copy of the good Intro, so each row has the one defect it names and nothing from
  // the rows before.
  auto changed = [&](auto change) {
    lan::LanWire::Intro intro = good;
    change(intro);
    return frame_of(intro);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool silent;  // closed only by the 2-second read limit
  } cases[] = {
      {"nothing sent", {}, true},
      {"a length prefix of 4097", {0, 0, 0x10, 0x01}, false},
      {"a length prefix of 0", {0, 0, 0, 0}, false},
      {"half a prefix, then silence", {0, 0}, true},
      {"an Intro of version 2", changed([](auto& i) { i.ver = 2; }), false},
      {"a from of 25 characters", changed([](auto& i) { i.from.pop_back(); }), false},
      {"a 31-byte nonce", changed([](auto& i) { i.nonce_d.pop_back(); }), false},
      {"a well-formed Intro no seat's MAC matches", frame_of(good), false},
      {"an Accept first", lan::frame_bytes(lan::LanWire{lan::LanWire::Accept{{1, 2}}}).value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    LanDevice b(0x30);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    RawPeer peer(port);
    if (!c.bytes.empty()) peer.send(c.bytes);
    // Input that is refused at once can be gone before the in-flight count is sampled, so an end
    // seen by the peer is accepted as well.
    ASSERT_TRUE(loop.until([&] { return admission->counts_for_tests().inflight == 1 || peer.poll_closed(); }));
    if (c.silent) {
      // Runs whatever is ready without moving the clock, so that an early close would show in the
      // next check.
      loop.io.poll();
      EXPECT_FALSE(peer.poll_closed()) << "closed before its 2 seconds";
      loop.advance(2s, 2);
    }
    ASSERT_TRUE(loop.until([&] { return peer.poll_closed() && admission->counts_for_tests().inflight == 0; }));
    EXPECT_EQ(peer.received, "");
    // 10 - 1 = 9, also in the silent rows where 2 seconds have passed: the count shown is not
    // topped up by the clock alone.
    EXPECT_DOUBLE_EQ(admission->counts_for_tests().tokens, 9.0);
    EXPECT_EQ(b.queue->size(), 0u);
  }
}

// The dialer's queue shows whether the listener answered with its Accept:
// only a handshake refused after the Confirm leaves the dialer a link of
// its own, which it would count as live until the socket's end reaches it.
TEST(LanListenerLoopback, OutcomesThatReturnOrKeepTheToken) {
  // The first row gives A a link because A queues its own side after sending the Confirm, before B
  // finds its queue full. In the other two B sends no Accept, so A has nothing to queue.
  struct Case {
    const char* what;
    std::function<void(LanDevice& a, LanDevice& b)> arrange;
    size_t queued_on_a;
    size_t queued_on_b;
    double tokens;
  } cases[] = {
      {"B's queue already holds 4 links: abandoned after the Confirm, token back",
       [](LanDevice&, LanDevice& b) {
         // Four empty links fill the queue. An assertion that fails here leaves just this lambda,
         // not the test around it.
         for (int i = 0; i < 4; ++i) ASSERT_EQ(b.queue->try_put(transport::AdoptedLink{}), transport::AdoptPut::Taken);
       },
       1, 4, 10.0},
      {"A is missing from B's known roster: refused unanswered, token spent",
       [](LanDevice&, LanDevice& b) { b.gate->gate.allowed = lan::DeviceSet{b.device_id}; }, 0, 0, 9.0},
      {"B already has a live link to A: refused unanswered, token spent",
       [](LanDevice& a, LanDevice& b) { b.view->peers.insert(a.device_id); }, 0, 0, 9.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    // Changing the device before its seat is registered is enough, since the seat shares the
    // queue, gate and view by pointer.
    c.arrange(a, b);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    TaskHandle dial = loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {{kListenIp, port}});
    ASSERT_TRUE(loop.until([&] { return dial.finished() && admission->counts_for_tests().inflight == 0; }));
    EXPECT_EQ(a.queue->size(), c.queued_on_a);
    EXPECT_EQ(b.queue->size(), c.queued_on_b);
    const LanAdmission::Counts counts = admission->counts_for_tests();
    EXPECT_DOUBLE_EQ(counts.tokens, c.tokens);
    // A returned token leaves the refused count at 0, a spent one raises it to 1, so the two
    // figures must agree in each row.
    EXPECT_EQ(counts.refused, c.tokens < 10.0 ? 1u : 0u) << "a spent token is a refusal";
  }
}

// A device that sends a valid Intro and then never its Confirm: its
// connection stays bound in flight until something cuts it.
TEST(LanListenerLoopback, SeatChangesAndTheRosterAbortExactlyTheBoundConnections) {
  // The bucket shows 9 while the connection is bound, and each row says whether that token comes
  // back. Cuts made on the listener's own side return it; a peer denied by the roster or one that
  // lets its time run out pays for it.
  struct Case {
    const char* what;
    std::function<void(LanAdmission&, LanDevice& a, LanDevice& b)> cut;
    bool aborted;
    double tokens;  // after the connection ended
  } cases[] = {
      {"deregister: aborted, token back", [](LanAdmission& l, LanDevice&, LanDevice&) { l.deregister("main", 1); },
       true, 10.0},
      {"revoke: aborted, token back", [](LanAdmission& l, LanDevice&, LanDevice&) { l.revoke("main", 1); }, true,
       10.0},
      {"deregister by an older generation: untouched",
       [](LanAdmission& l, LanDevice&, LanDevice&) { l.deregister("main", 0); }, false, 9.0},
      {"re-registered with another key: aborted, token back",
       [](LanAdmission& l, LanDevice&, LanDevice& b) {
         SeatRequest again = b.seat("main");
         // Flipping one bit makes the seat differ in its key alone, with the same space and
         // generation, so the key change is what ends the connection.
         again.device_key[0] ^= 1;
         ASSERT_TRUE(l.register_seat(std::move(again)));
       },
       true, 10.0},
      {"re-registered unchanged: untouched",
       [](LanAdmission& l, LanDevice&, LanDevice& b) { ASSERT_TRUE(l.register_seat(b.seat("main"))); }, false, 9.0},
      {"the roster newly denies the peer: aborted, token spent",
       [](LanAdmission& l, LanDevice&, LanDevice& b) {
         // The roster now lists B alone, so A, the device on this connection, is the one denied.
         // The last row lists both and leaves A allowed.
         l.apply_denied("main", lan::NewlyDenied{std::nullopt, lan::DeviceSet{b.device_id}});
       },
       true, 9.0},
      {"the roster denies someone else: untouched",
       [](LanAdmission& l, LanDevice& a, LanDevice& b) {
         l.apply_denied("main", lan::NewlyDenied{std::nullopt, lan::DeviceSet{a.device_id, b.device_id}});
       },
       false, 9.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    RawPeer peer(port);
    // Gives a genuine Intro for B together with the dialer's state. The state is left unused here,
    // because this peer is to stop after its first frame.
    auto started = lan::LanDialer::start(testing::kLanAccount, a.k_acc, a.device_key, a.device_id, b.device_id,
                                         b.pubkey());
    peer.send(lan::frame_bytes(started.intro).value());
    // More than 4 bytes means that the answer has gone past its length prefix, which is enough to
    // know the connection is bound to the seat.
    ASSERT_TRUE(loop.until([&] { return peer.poll_closed() || peer.received.size() > 4; })) << "the Accept";
    ASSERT_FALSE(peer.closed);
    c.cut(*admission, a, b);
    loop.io.poll();
    if (c.aborted) {
      // No advance was made, so the 2-second limit cannot be what closed this connection.
      ASSERT_TRUE(loop.until([&] { return peer.poll_closed() && admission->counts_for_tests().inflight == 0; }));
    } else {
      EXPECT_FALSE(peer.poll_closed());
      EXPECT_EQ(admission->counts_for_tests().inflight, 1u);
      // Also proves that the connection was still alive after the cut: its timers are waiting and
      // the limit is what ends it.
      loop.advance(2s, 2);  // its Confirm never comes
      ASSERT_TRUE(loop.until([&] { return peer.poll_closed() && admission->counts_for_tests().inflight == 0; }));
    }
    EXPECT_DOUBLE_EQ(admission->counts_for_tests().tokens, c.tokens);
    EXPECT_EQ(b.queue->size(), 0u);
  }
}

// A device that plays its side by hand, so that the listening device's
// identity can change at a chosen step: the connection is dropped as this
// device's doing (the token comes back) and nothing is handed over.
TEST(LanListenerLoopback, AnIdentityChangeMidHandshakeIsAbandoned) {
  struct Case {
    const char* what;
    bool after_accept;  // else before the Intro is read
  } cases[] = {
      {"changed before the Intro is read", false},
      {"changed between the Accept and the Confirm", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    RawPeer peer(port);
    auto started = lan::LanDialer::start(testing::kLanAccount, a.k_acc, a.device_key, a.device_id, b.device_id,
                                         b.pubkey());
    // The loop has not run since the connect, so the listener meets the changed identity when it
    // first handles this connection.
    if (!c.after_accept) switch_identity(b);
    peer.send(lan::frame_bytes(started.intro).value());
    if (c.after_accept) {
      // The whole Accept is needed here, not just its start, because the Confirm is worked out
      // from it.
      ASSERT_TRUE(loop.until([&] { return peer.poll_closed() || whole_frame(peer.received).has_value(); }));
      ASSERT_FALSE(peer.closed);
      switch_identity(b);
      // Uses the dialer state kept from the start of the handshake. The Confirm is a valid one, so
      // the changed identity is what is left to stop the link.
      auto confirmed = started.dialer.on_accept(*whole_frame(peer.received));
      ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
      peer.send(lan::frame_bytes(confirmed->first).value());
    }
    ASSERT_TRUE(loop.until([&] {
      // The in-flight count is also 0 before the connection is accepted, so the admitted count is
      // needed to tell the end from the beginning.
      const auto counts = admission->counts_for_tests();
      return counts.admitted == 1 && counts.inflight == 0;
    }));
    EXPECT_DOUBLE_EQ(admission->counts_for_tests().tokens, 10.0) << "abandoned, not failed";
    ASSERT_EQ(b.queue->size(), 0u);
    ASSERT_TRUE(loop.until([&] { return peer.poll_closed(); }));
  }
}

// Eight silent connections from four addresses hold every place; a ninth
// from a fifth address, with tokens left, is closed before a byte of it is
// read and leaves no trace in the counts.
TEST(LanListenerLoopback, ANinthConnectionIsClosedUnreadAndUncounted) {
  Loop loop;
  LanDevice b(0x30);
  auto admission = loop.admission();
  const uint16_t port = admission->register_seat(b.seat("main")).value();
  std::vector<std::unique_ptr<RawPeer>> eight;
  for (int i = 0; i < 8; ++i) {
    const std::string source = fmt::format("127.0.0.{}", 10 + i / 2);
    eight.push_back(std::make_unique<RawPeer>(port, source.c_str()));
  }
  ASSERT_TRUE(loop.until([&] { return admission->counts_for_tests().inflight == kMaxInflight; }));
  // An address not used before, with 10 - 8 = 2 tokens left, leaves the lack of a free place as
  // the reason for the refusal.
  RawPeer ninth(port, "127.0.0.20");
  ninth.send(frame_of(lan::LanWire::Intro{1, "01HDIAL000000000000000000D", std::vector<uint8_t>(32, 1),
                                          std::vector<uint8_t>(32, 2)}));
  ASSERT_TRUE(loop.until([&] { return ninth.poll_closed(); }));
  EXPECT_EQ(ninth.received, "");
  // All four figures are what the eight alone would give: no fifth address, no ninth admission and
  // no third token left or taken.
  const auto counts = admission->counts_for_tests();
  EXPECT_EQ(counts.inflight, kMaxInflight);
  EXPECT_EQ(counts.admitted, kMaxInflight);
  EXPECT_EQ(counts.addresses, 4u);
  EXPECT_DOUBLE_EQ(counts.tokens, 2.0);
  for (auto& peer : eight) EXPECT_FALSE(peer->poll_closed()) << "the eight are untouched";
}

// 1,000 connections from 50 loopback addresses, in 20 bursts one virtual
// second apart, each sending a well-formed Intro with a bad MAC.
TEST(LanListenerLoopback, AFloodStaysWithinTheLimitsAndLeavesNothingBehind) {
  Loop loop;
  LanDevice b(0x30);
  auto admission = loop.admission();
  const uint16_t port = admission->register_seat(b.seat("main")).value();
  const auto intro = frame_of(lan::LanWire::Intro{1, "01HDIAL000000000000000000D", std::vector<uint8_t>(32, 1),
                                                  std::vector<uint8_t>(32, 2)});
  uint64_t admitted_before = 0;
  size_t most_inflight = 0;
  uint32_t most_per_address = 0;
  for (int burst = 0; burst < 20; ++burst) {
    // What the bucket holds once refilled: the burst comes a second after
    // the last (none before the first).
    const double tokens = std::min(kTokenCapacity, admission->counts_for_tests().tokens + (burst ? 10.0 : 0.0));
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int k = 0; k < 50; ++k) {
      // 17 addresses a burst, so some send three at once.
      const std::string source = fmt::format("127.0.0.{}", 10 + (burst * 17 + k % 17) % 50);
      peers.push_back(std::make_unique<RawPeer>(port, source.c_str()));
      peers.back()->send(intro);
    }
    // The peaks are sampled between slices of the loop, so they show the highest values seen there
    // and not each value in between.
    ASSERT_TRUE(loop.until([&] {
      const auto c = admission->counts_for_tests();
      most_inflight = std::max(most_inflight, c.inflight);
      most_per_address = std::max(most_per_address, c.most_from_one_address);
      // Stops at the first peer still open; the ones behind it are read on a later pass. All of
      // them must be closed before the in-flight count is judged.
      for (auto& peer : peers) {
        if (!peer->poll_closed()) return false;
      }
      return c.inflight == 0;
    })) << "burst " << burst;
    // The listener's count runs on from burst to burst, so the total so far is taken off, and the
    // next line brings that total up to date.
    const uint64_t admitted = admission->counts_for_tests().admitted - admitted_before;
    admitted_before += admitted;
    EXPECT_GE(admitted, 1u) << "burst " << burst;
    EXPECT_LE(static_cast<double>(admitted), tokens) << "burst " << burst << ": no more than the bucket held";
    for (auto& peer : peers) EXPECT_EQ(peer->received, "");
    // Moves the clock directly, because with the connections gone there is no armed timer for
    // Loop::advance to wait for.
    loop.vt->advance(1s);
  }
  EXPECT_LE(most_inflight, kMaxInflight);
  EXPECT_LE(most_per_address, kMaxInflightPerAddress);
  const auto counts = admission->counts_for_tests();
  EXPECT_EQ(counts.inflight, 0u);
  // The record for an address goes away with its last connection, so 50 different addresses leave
  // no entries behind.
  EXPECT_EQ(counts.addresses, 0u);
  EXPECT_EQ(b.queue->size(), 0u);
}

TEST(LanListenerLoopback, LoopbackIsRefusedWithoutTheTestSetting) {
  Loop loop;
  LanDevice b(0x30);
  // Registering and connecting still work with loopback off. The refusal falls on the connection
  // once it is accepted, which is why the peer sees a close and not a refused connect.
  auto admission = loop.admission(false);
  const uint16_t port = admission->register_seat(b.seat("main")).value();
  RawPeer peer(port);
  peer.send(frame_of(lan::LanWire::Intro{1, "01HDIAL000000000000000000D", std::vector<uint8_t>(32, 1),
                                         std::vector<uint8_t>(32, 2)}));
  ASSERT_TRUE(loop.until([&] { return peer.poll_closed(); }));
  const auto counts = admission->counts_for_tests();
  EXPECT_DOUBLE_EQ(counts.tokens, 10.0) << "closed before admission";
  EXPECT_EQ(counts.inflight, 0u);
}

TEST(LanListenerLoopback, ATakenPortFallsBackToAnEphemeralOneForEverySeat) {
  Loop loop;
  // The holder must live to the end of the test, since it is what keeps the port taken when the
  // listener tries to bind it.
  tcp::acceptor holder(loop.io, tcp::endpoint(tcp::v4(), 0));
  const uint16_t taken = holder.local_endpoint().port();
  LanDevice b(0x30);
  auto admission = loop.admission(true, taken);
  const uint16_t port = admission->register_seat(b.seat("main")).value();
  EXPECT_NE(port, taken);
  // A second space on the same admission gets the port already in use, so one listener serves both
  // seats.
  EXPECT_EQ(admission->register_seat(b.seat("01HSPACE00000000000000000S")).value(), port);
}

TEST(LanDialTask, WalksItsAddressesInOrder) {
  {
    SCOPED_TRACE("a refusing first address, then an answering second");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    // The returned handle is dropped on purpose: the task goes on without it, and the queues show
    // the outcome.
    loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {{kListenIp, refusing_port()}, {kListenIp, port}});
    ASSERT_TRUE(loop.until([&] { return a.queue->size() == 1 && b.queue->size() == 1; }));
  }
  {
    SCOPED_TRACE("a silent first address, then the second after 2 seconds");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    SilentListener silent(loop.io);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {silent.candidate(), {kListenIp, port}});
    ASSERT_TRUE(loop.until([&] { return silent.taken.size() == 1; }));
    // The clock has not moved, so this gives an early second dial its chance to show in the count
    // that is checked next.
    loop.io.poll();
    EXPECT_EQ(admission->counts_for_tests().inflight, 0u) << "the second is not tried yet";
    loop.advance(2s, 2);
    ASSERT_TRUE(loop.until([&] { return a.queue->size() == 1 && b.queue->size() == 1; }));
  }
  {
    SCOPED_TRACE("eight silent addresses: five tried, the task ends at 10 seconds");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    // Each listener has an accept handler that holds its address, so the objects are kept behind
    // pointers and do not move when the vector grows.
    std::vector<std::unique_ptr<SilentListener>> silent;
    std::vector<lan::DialCandidate> candidates;
    for (int i = 0; i < 8; ++i) {
      silent.push_back(std::make_unique<SilentListener>(loop.io));
      candidates.push_back(silent.back()->candidate());
    }
    TaskHandle dial = loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), candidates);
    // Each address uses up its 2 seconds, and 5 x 2 s reaches the 10-second limit of the whole
    // task. The three addresses left are therefore not tried.
    for (size_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(loop.until([&] { return silent[i]->taken.size() == 1; })) << i;
      loop.advance(2s, 2);
    }
    ASSERT_TRUE(loop.until([&] { return dial.finished(); }));
    for (size_t i = 5; i < 8; ++i) EXPECT_TRUE(silent[i]->taken.empty()) << i;
  }
  {
    SCOPED_TRACE("a peer missing from a known roster: no link, no further address");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    // B is not in A's known roster, so the dialing side is the one that turns the link down.
    a.gate->gate.allowed = lan::DeviceSet{a.device_id};
    SilentListener second(loop.io);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    TaskHandle dial = loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {{kListenIp, port}, second.candidate()});
    ASSERT_TRUE(loop.until([&] { return dial.finished(); }));
    // The task can finish before the accept handler of the second listener has run, so one more
    // pass is made before its list is trusted to be empty.
    loop.io.poll();
    EXPECT_EQ(a.queue->size(), 0u);
    EXPECT_TRUE(second.taken.empty());
  }
  {
    SCOPED_TRACE("an identity no longer current: no handshake, no further address");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    {
      // The inner scope ends the lock before the loop runs, because the dial task works on this
      // same thread and may need the space.
      std::lock_guard lock(a.db->mutex);
      quorvel::testing::must_ok(transport::clear_config(a.db->value));
    }
    SilentListener first(loop.io), second(loop.io);
    TaskHandle dial =
        loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {first.candidate(), second.candidate()});
    // One connection to the first address is expected: the dial connects, finds its identity gone
    // and gives up the walk.
    ASSERT_TRUE(loop.until([&] { return dial.finished() && first.taken.size() == 1; }));
    loop.io.poll();
    EXPECT_TRUE(second.taken.empty());
  }
  {
    SCOPED_TRACE("the identity changes after the Accept: no Confirm, no link, no further address");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    ScriptedListener first;
    SilentListener second(loop.io);
    TaskHandle dial =
        loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {first.candidate(), second.candidate()});
    ASSERT_TRUE(loop.until([&] { return first.poll() && whole_frame(first.received).has_value(); }));
    const auto intro = std::get<lan::LanWire::Intro>(whole_frame(first.received)->body);
    // B's side is played with the handshake functions themselves. These are the values a
    // registered seat would supply, and the Intro's MAC has to match them to resolve.
    const lan::LanAdmit admit{"main", testing::kLanAccount, b.k_acc, b.device_key, b.device_id};
    auto resolved = lan::resolve_intro(std::span(&admit, 1), lan::IntroFacts{intro.from, intro.nonce_d, intro.mac});
    ASSERT_TRUE(resolved.ok());
    lan::DupCache cache;
    auto accepted = lan::LanListener::accept(*resolved, a.pubkey(), false, cache, 0);
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    // The Accept is genuine but is written after the switch, so the dial task finds its identity
    // changed when it comes to answer.
    switch_identity(a);
    asio::write(first.socket, asio::buffer(lan::frame_bytes(accepted->accept).value()));
    ASSERT_TRUE(loop.until([&] { return dial.finished(); }));
    // Encoding the received Intro again gives its exact length. The comparison waits until the
    // stream has ended, so that a Confirm still on its way could not be missed.
    const size_t intro_bytes = lan::frame_bytes(lan::LanWire{intro}).value().size();
    ASSERT_TRUE(loop.until([&] { return first.poll() && first.closed; }));
    EXPECT_EQ(first.received.size(), intro_bytes) << "no Confirm after the Intro";
    loop.io.poll();
    EXPECT_TRUE(second.taken.empty());
    EXPECT_EQ(a.queue->size(), 0u);
  }
  {
    SCOPED_TRACE("four links already waiting on A: the completed dial drops its link");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    b.learn(a, 1, {"10.0.0.1"}, 0);
    // A's queue is full before the dial starts. The handshake still completes, so B gets its link
    // and A's count stays at the four it had.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(a.queue->try_put(transport::AdoptedLink{}), transport::AdoptPut::Taken);
    auto admission = loop.admission();
    const uint16_t port = admission->register_seat(b.seat("main")).value();
    TaskHandle dial = loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {{kListenIp, port}});
    ASSERT_TRUE(loop.until([&] { return dial.finished() && b.queue->size() == 1; }));
    EXPECT_EQ(a.queue->size(), 4u);
  }
  {
    SCOPED_TRACE("aborting a dial that waits closes its stream and hands nothing over");
    Loop loop;
    LanDevice a(0x10), b(0x30);
    SilentListener silent(loop.io);
    TaskHandle dial = loop.spawner()(a.dial_bound(), b.device_id, b.pubkey(), {silent.candidate()});
    ASSERT_TRUE(loop.until([&] { return silent.taken.size() == 1; }));
    // The clock stands still here, so the task ends through the abort and not through its 2-second
    // limit.
    dial.abort();
    ASSERT_TRUE(loop.until([&] { return dial.finished(); }));
    EXPECT_EQ(a.queue->size(), 0u);
  }
}

}  // namespace
}  // namespace quorvel::sync::lan_net
