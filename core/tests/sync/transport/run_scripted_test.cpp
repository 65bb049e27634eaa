// A space runtime against scripted servers, for what the real relay never
// does: authenticating and dropping every session, silence, frames that
// end a session, and more envelopes, peers or roster entries than the
// session keeps; and for what the runtime does meanwhile: requests and a
// configuration notice while it connects, an identity changed under a
// session, a shutdown in each of its waits. Real sockets and real time
// with shortened durations; every case waits for what it expects, never
// for a duration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sodium.h>

#include "session_fixture.h"
#include "support/relay_process.h"
#include "support/scripted_server.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/control.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/common/roster_sched.h"
#include "sync_proto/signed_payloads.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/server_texts.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using namespace transport::testing;
using quorvel::testing::ScriptConn;
using quorvel::testing::ScriptedServer;
using supervisor::testing::SupervisorFixture;
using Msg = sync_proto::ServerMsg;
using sync_proto::ClientMsg;

// One space whose stored server is `url`, its runtime on real time unless
// given a virtual one.
struct ScriptedSpace {
  ScriptedSpace(const std::string& url, Timing timing, TimeSource time = TimeSource())
      : f(8, supervisor::RuntimeSetup{run_body, std::move(time), timing}) {
    auto& space = f.new_space();
    device_id = *quorvel::testing::must(meta_get(space.conn, "device_id"));
    std::array<unsigned char, 32> k_acc{};
    randombytes_buf(k_acc.data(), k_acc.size());
    randombytes_buf(seed.data(), seed.size());
    quorvel::testing::must_ok(save_config(space.conn, account, k_acc, seed, url, true));
    runtime = quorvel::testing::must(f.activate(space, f.spec("main")));
    f.run_in_background();
  }

  SupervisorFixture f;
  std::string account = relay::testing::new_ulid();
  std::array<unsigned char, 32> seed{};
  std::string device_id;
  SpaceRuntime runtime;
};

// Challenge, Auth, Authed: false when the client went before.
bool authenticate(ScriptConn& c) {
  c.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
  if (!c.recv(10s)) return false;
  return c.send(Msg{Msg::Authed{}});
}

// Reads what the client sends until it goes, for at most `limit`.
void drain(ScriptConn& c, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !c.client_gone(100ms)) {
  }
}

// The client's answer to a control request, or "no refusal".
template <class T>
std::string refusal_of(SpaceRuntime& runtime, boost::asio::io_context& io, auto make_request) {
  auto reply = make_reply<T>(io.get_executor());
  if (runtime->control.try_send(make_request(std::move(reply.reply))) != ControlSend::Queued) return "not queued";
  // Shared with the handler, which may run after a late answer.
  auto answered = std::make_shared<std::promise<std::string>>();
  reply.wait->async_receive([answered](boost::system::error_code, std::optional<Result<T>> got) {
    answered->set_value(got && !got->ok() ? got->error().message : "no refusal");
  });
  auto text = answered->get_future();
  if (text.wait_for(10s) != std::future_status::ready) return "no answer";
  return text.get();
}

TEST(RunScriptedTest, AServerThatAuthenticatesAndDropsEverySessionIsDialledNoMoreOftenThanTheBackOff) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> dialled;  // guarded by mutex
  ScriptedServer server([&](ScriptConn& c) {
    {
      std::lock_guard lock(mutex);
      dialled.push_back(std::chrono::steady_clock::now());
    }
    if (authenticate(c)) c.close();
  });
  // Waits of 100, 200, 400, 800 and 1,600 ms: the five take 3,100 ms at
  // least. A back-off that started again after each authentication would
  // wait 100 ms plus at most 499 ms of jitter each, 2,995 ms at most.
  Timing timing = quick_timing();
  timing.backoff_first = 100ms;
  timing.backoff_max = 1'600ms;
  ScriptedSpace space(server.url(), timing);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return dialled.size() >= 6;
      },
      30s));
  std::lock_guard lock(mutex);
  EXPECT_GE(dialled[5] - dialled[0], 3'100ms);
}

TEST(RunScriptedTest, ShutdownEndsEveryWaitAtOnce) {
  // Waits that would last a minute: the runtime must end well before.
  Timing slow;
  slow.dial = 60s;
  slow.auth_frame = 60s;
  slow.connect_overall = 120s;
  slow.backoff_first = 60s;
  slow.backoff_max = 60s;
  slow.server_silence = 120s;
  const struct Case {
    const char* what;
    ScriptedServer::Script script;
    // Whether the runtime has reached the wait.
    std::function<bool(ScriptedServer&, const SpaceRuntime&)> waiting;
  } cases[] = {
      {"while connecting to a silent server", [](ScriptConn& c) { c.client_gone(60s); },
       [](ScriptedServer& s, const SpaceRuntime&) { return s.accepted() >= 1; }},
      {"while parked in the back-off",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Err{"auth_failed", ""}});
         c.client_gone(60s);
       },
       [](ScriptedServer&, const SpaceRuntime& rt) { return state_of(rt) == "offline"; }},
      {"while connected",
       [](ScriptConn& c) {
         if (authenticate(c)) c.client_gone(60s);
       },
       [](ScriptedServer&, const SpaceRuntime& rt) { return state_of(rt) == "online"; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ScriptedServer server(test.script);
    ScriptedSpace space(server.url(), slow);
    ASSERT_TRUE(eventually([&] { return test.waiting(server, space.runtime); }));
    EXPECT_TRUE(stops_within(space.runtime, 10s));
  }
}

TEST(RunScriptedTest, RequestsWhileConnectingAreRefusedAndTheAttemptGoesOn) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  ScriptedServer server([released](ScriptConn& c) {
    released.wait_for(20s);
    if (authenticate(c)) drain(c, 20s);
  });
  Timing timing = quick_timing();
  timing.auth_frame = 30s;
  timing.connect_overall = 60s;
  ScriptedSpace space(server.url(), timing);
  ASSERT_TRUE(server.wait_accepted(1, 20s));
  auto& io = space.f.io;
  EXPECT_EQ(refusal_of<std::string>(space.runtime, io,
                                    [](Reply<std::string> r) { return Control{Control::PairStart{std::move(r)}}; }),
            kConnectingText);
  EXPECT_EQ(refusal_of<void>(space.runtime, io,
                             [](Reply<void> r) {
                               return Control{Control::DeviceAdmin{relay::testing::new_ulid(),
                                                                   sync_proto::DeviceAction::Remove, std::move(r)}};
                             }),
            kConnectingText);
  EXPECT_EQ(refusal_of<void>(space.runtime, io,
                             [](Reply<void> r) { return Control{Control::RosterRefresh{std::move(r)}}; }),
            kConnectingText);
  go.set_value();
  EXPECT_TRUE(eventually([&] { return state_of(space.runtime) == "online"; }));
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(RunScriptedTest, AConfigurationNoticeWhileConnectingDropsTheAttemptAndReadsTheConfigurationAgain) {
  std::atomic<bool> dropped{false};
  ScriptedServer silent([&](ScriptConn& c) { dropped = c.client_gone(30s); });
  ScriptedServer answering([](ScriptConn& c) {
    if (authenticate(c)) drain(c, 20s);
  });
  Timing timing = quick_timing();
  timing.auth_frame = 30s;
  timing.connect_overall = 60s;
  ScriptedSpace space(silent.url(), timing);
  ASSERT_TRUE(silent.wait_accepted(1, 20s));
  {
    std::lock_guard lock(space.runtime->db->mutex);
    quorvel::testing::must_ok(set_server(space.runtime->db->value, answering.url()));
  }
  ASSERT_EQ(space.runtime->control.try_send(Control{Control::ConfigChanged{}}), ControlSend::Queued);
  EXPECT_TRUE(eventually([&] { return state_of(space.runtime) == "online"; }));
  EXPECT_EQ(answering.accepted(), 1u);
  EXPECT_EQ(space.runtime->status_copy().server_url, answering.url());
  // The unfinished attempt's connection was dropped, not left open.
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
}

TEST(RunScriptedTest, AnIdentityChangedUnderAConnectedSessionReloadsAtTheNextTick) {
  std::mutex mutex;
  std::vector<std::string> accounts;  // of each connection's Auth; guarded by mutex
  ScriptedServer server([&](ScriptConn& c) {
    c.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
    auto auth = c.recv(10s);
    if (!auth) return;
    if (auto* sent = std::get_if<ClientMsg::Auth>(&auth->kind)) {
      std::lock_guard lock(mutex);
      accounts.push_back(sent->account);
    }
    if (c.send(Msg{Msg::Authed{}})) drain(c, 20s);
  });
  ScriptedSpace space(server.url(), quick_timing());
  ASSERT_TRUE(eventually([&] { return state_of(space.runtime) == "online"; }));
  // Another account, stored without telling the runtime.
  const std::string other = relay::testing::new_ulid();
  {
    std::array<unsigned char, 32> key{};
    randombytes_buf(key.data(), key.size());
    std::lock_guard lock(space.runtime->db->mutex);
    quorvel::testing::must_ok(clear_config(space.runtime->db->value));
    quorvel::testing::must_ok(save_config(space.runtime->db->value, other, key, key, server.url(), true));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return accounts.size() >= 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(accounts[1], other);
  EXPECT_NE(accounts[0], other);
}

TEST(RunScriptedTest, ServerFramesThatEndAConnectedSession) {
  Timing timing = quick_timing();
  timing.server_silence = 1'000ms;
  const struct Case {
    const char* what;
    ScriptedServer::Script script;
    std::string expected;
  } cases[] = {
      {"a close frame", [](ScriptConn& c) { if (authenticate(c)) c.close(); }, "服务器关闭了连接"},
      {"an undecodable binary frame",
       [](ScriptConn& c) {
         if (authenticate(c)) c.send_bytes({0xff, 0x00});
         drain(c, 10s);
       },
       std::string(kUndecodableText)},
      {"silence", [](ScriptConn& c) { if (authenticate(c)) drain(c, 20s); }, std::string(kSilentServerText)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ScriptedServer server(test.script);
    ScriptedSpace space(server.url(), timing);
    EXPECT_TRUE(eventually([&] { return error_of(space.runtime) == test.expected; })) << error_of(space.runtime);
  }
}

TEST(RunScriptedTest, FramesOfAnyKindKeepASessionAlivePastTheSilenceLimit) {
  // On virtual time, a tick every 50 ms and a silence limit of 300 ms. The
  // server answers each of the first 18 Pings with one frame, and time
  // moves on only once the answer is written, so the session stays up for
  // three silence limits; then it answers nothing, and the sixth silent
  // tick ends the session. The runtime reads an answer in its own time: it
  // may count from the tick after the one it answers, so the end may come
  // a tick or two later, never earlier.
  using Answer = std::function<bool(ScriptConn&)>;  // false once the client went
  const struct Case {
    const char* what;
    Answer answer;
  } cases[] = {
      {"a Pong", [](ScriptConn& c) { return c.send(Msg{Msg::Pong{}}); }},
      {"a text frame the runtime ignores", [](ScriptConn& c) { return c.send_text("still here"); }},
  };
  constexpr int kAnswered = 18;
  Timing timing = quick_timing();
  timing.tick = 50ms;
  timing.server_silence = 300ms;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Pings the server received (one per tick that kept the session) and
    // the answers it wrote.
    std::atomic<int> pings{0};
    std::atomic<int> answered{0};
    ScriptedServer server([&](ScriptConn& c) {
      if (!authenticate(c)) return;
      // The bound only ends a broken test: each Ping follows the test's
      // next step of time.
      while (auto msg = c.recv(30s)) {
        if (!std::holds_alternative<ClientMsg::Ping>(msg->kind)) continue;
        if (++pings > kAnswered) continue;
        if (!test.answer(c)) return;
        ++answered;
      }
    });
    auto time = std::make_shared<VirtualTime>();
    ScriptedSpace space(server.url(), timing, TimeSource(time));
    ASSERT_TRUE(eventually([&] { return state_of(space.runtime) == "online"; })) << error_of(space.runtime);
    // A tick has passed its silence check once its Ping reached the
    // server; it is over once the server answered it (or chose not to).
    const auto tick_passed = [&](int tick) {
      time->advance(50ms);
      const bool passed =
          eventually([&] { return pings >= tick || !error_of(space.runtime).empty(); }) && pings >= tick;
      return passed && eventually([&] { return answered >= std::min(tick, kAnswered); });
    };
    for (int tick = 1; tick <= kAnswered; ++tick) {
      ASSERT_TRUE(tick_passed(tick)) << "tick " << tick << ": " << error_of(space.runtime);
    }
    int silent_ticks = 1;
    while (silent_ticks <= 8 && tick_passed(kAnswered + silent_ticks)) ++silent_ticks;
    EXPECT_EQ(error_of(space.runtime), kSilentServerText);
    EXPECT_GE(silent_ticks, 6);
    EXPECT_LE(silent_ticks, 8);
  }
}

TEST(RunScriptedTest, TooManyEnvelopesAwaitingAnswersEndTheSession) {
  // A broadcast Hello refused as busy leaves a reconcile debt: every tick
  // sends the Hello again, and this server answers none of them.
  std::atomic<size_t> unanswered{0};
  ScriptedServer server([&](ScriptConn& c) {
    if (!authenticate(c)) return;
    bool refused = false;
    size_t sends = 0;
    while (auto msg = c.recv(10s)) {
      auto* send = std::get_if<ClientMsg::Send>(&msg->kind);
      if (send == nullptr) continue;
      if (!refused && send->to == "*") {
        refused = c.send(Msg{Msg::Nack{send->n, "busy"}});
        continue;
      }
      ++sends;
    }
    if (unanswered == 0) unanswered = sends;
  });
  Timing timing = quick_timing();
  timing.tick = 2ms;
  timing.server_silence = 60s;
  ScriptedSpace space(server.url(), timing);
  EXPECT_TRUE(eventually([&] { return error_of(space.runtime) == kTooManyAwaitingText; }, 30s))
      << error_of(space.runtime);
  // Never more out than the cap (the last may not have left the client).
  ASSERT_TRUE(eventually([&] { return unanswered > 0; }));
  EXPECT_LE(unanswered, kMaxAwaiting);
}

std::vector<std::string> new_ids(size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(relay::testing::new_ulid());
  return ids;
}

// A thousand peers come and go, and each is sent a Hello, while the server
// reads nothing until the client has queued all it can: far more envelopes
// wait than the client's queue holds. The session holds back between its
// steps until the writer has room, and every envelope arrives on the one
// session.
TEST(RunScriptedTest, ABurstOfEnvelopesToASlowReaderWaitsForRoomAndAllArrive) {
  const std::vector<std::string> peers = new_ids(1000);
  const std::set<std::string> all(peers.begin(), peers.end());
  // The client's progress: every hundred peers the server says how many
  // came, and the session shows it as its error.
  auto progress = [](size_t peers_sent) { return human_err("burst", std::to_string(peers_sent)); };
  std::mutex watched_mutex;
  SpaceRuntime watched;  // guarded by watched_mutex; set once the space runs
  auto shown = [&] {
    std::lock_guard lock(watched_mutex);
    return watched ? error_of(watched) : std::string();
  };
  std::promise<std::set<std::string>> reached_promise;
  std::atomic<bool> played{false};
  quorvel::testing::ScriptedServerOptions options;
  options.small_buffers = true;
  ScriptedServer server(
      [&](ScriptConn& c) {
        // Only the first session plays; a second one is a failure.
        if (!authenticate(c) || played.exchange(true)) return;
        for (size_t i = 0; i < peers.size(); ++i) {
          if (!c.send(Msg{Msg::Peer{peers[i], true}}) || !c.send(Msg{Msg::Peer{peers[i], false}})) return;
          if ((i + 1) % 100 == 0) c.send(Msg{Msg::Err{"burst", std::to_string(i + 1)}});
        }
        // The slow reader: nothing is read until the client has taken
        // every report, or has made no progress for a second (it waits for
        // room in its queue).
        std::string last = shown();
        auto since = std::chrono::steady_clock::now();
        while (last != progress(peers.size()) && std::chrono::steady_clock::now() - since < 1s) {
          std::this_thread::sleep_for(5ms);
          if (std::string now = shown(); now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
        }
        std::set<std::string> reached;
        while (reached.size() < peers.size()) {
          std::optional<ClientMsg> msg = c.recv(20s);
          if (!msg) break;
          if (auto* send = std::get_if<ClientMsg::Send>(&msg->kind)) {
            c.send(Msg{Msg::Ack{send->n}});
            if (all.contains(send->to)) reached.insert(send->to);
          }
        }
        reached_promise.set_value(std::move(reached));
        drain(c, 20s);
      },
      options);
  Timing timing = quick_timing();
  timing.tick = 10h;  // no pings among the envelopes
  ScriptedSpace space(server.url(), timing);
  {
    std::lock_guard lock(watched_mutex);
    watched = space.runtime;
  }
  // The server's copy of the runtime goes before the space, whose context
  // the runtime's queues belong to, however the test ends.
  struct Unwatch {
    std::mutex& mutex;
    SpaceRuntime& runtime;
    ~Unwatch() {
      std::lock_guard lock(mutex);
      runtime.reset();
    }
  } unwatch{watched_mutex, watched};
  auto reached = reached_promise.get_future();
  ASSERT_EQ(reached.wait_for(60s), std::future_status::ready) << error_of(space.runtime);
  EXPECT_EQ(reached.get(), all) << error_of(space.runtime);
  EXPECT_TRUE(eventually([&] { return error_of(space.runtime) == progress(peers.size()); }))
      << error_of(space.runtime);
  EXPECT_EQ(state_of(space.runtime), "online");
  EXPECT_EQ(server.accepted(), 1u) << "one session throughout";
}

TEST(RunScriptedTest, AtMost256PeersAreKeptOnline) {
  const std::vector<std::string> peers = new_ids(kMaxOnlinePeers + 44);
  ScriptedServer server([&](ScriptConn& c) {
    if (!authenticate(c)) return;
    for (const auto& peer : peers) c.send(Msg{Msg::Peer{peer, true}});
    // One that was kept goes, one that was not kept goes too: only the
    // first counts.
    c.send(Msg{Msg::Peer{peers.front(), false}});
    c.send(Msg{Msg::Peer{peers.back(), false}});
    // The session handles frames in order: this one says all came.
    c.send(Msg{Msg::Err{"all_peers_sent", ""}});
    drain(c, 20s);
  });
  ScriptedSpace space(server.url(), quick_timing());
  ASSERT_TRUE(eventually([&] { return error_of(space.runtime) == human_err("all_peers_sent", ""); }))
      << error_of(space.runtime);
  EXPECT_EQ(space.runtime->status_copy().peers_online, kMaxOnlinePeers - 1);
  EXPECT_EQ(state_of(space.runtime), "online");
}

// A device reported online whose LAN advertisement is not stored is sent
// this device's Hello, which carries its own advertisement, once per
// session however often it comes online.
TEST(RunScriptedTest, APeerOnlineWithoutAStoredAdvertisementIsSentOneHelloPerSession) {
  const std::string x = relay::testing::new_ulid();
  const std::string y = relay::testing::new_ulid();
  std::promise<std::vector<ClientMsg::Send>> to_x;
  ScriptedServer server([&](ScriptConn& c) {
    if (!authenticate(c) || !c.send(Msg{Msg::Peer{x, true}})) return;
    std::vector<ClientMsg::Send> sent;
    bool again = false;
    while (auto msg = c.recv(10s)) {
      auto* send = std::get_if<ClientMsg::Send>(&msg->kind);
      if (send == nullptr) continue;
      c.send(Msg{Msg::Ack{send->n}});
      if (send->to == x) sent.push_back(*send);
      if (send->to == x && !again) {
        // Offline and online again, then another peer: what the second
        // report of x makes is written before anything for y.
        again = c.send(Msg{Msg::Peer{x, false}}) && c.send(Msg{Msg::Peer{x, true}}) &&
                c.send(Msg{Msg::Peer{y, true}});
      }
      if (send->to == y) {
        to_x.set_value(std::move(sent));
        c.client_gone(20s);
        return;
      }
    }
  });
  ScriptedSpace space(server.url(), quick_timing());
  auto got = to_x.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  SyncConfig cfg;
  {
    std::lock_guard lock(space.runtime->db->mutex);
    cfg = *quorvel::testing::must(load_config(space.runtime->db->value));
  }
  const auto key = pubkey_of(space.seed);
  int hellos = 0;
  for (const ClientMsg::Send& send : got.get()) {
    deck::Opened opened = deck::open_deliver(cfg, space.device_id, send.to, send.blob);
    const auto* peer = std::get_if<deck::opened::Peer>(&opened);
    const auto* hello = peer ? std::get_if<engine::Msg::Hello>(&peer->msg.body) : nullptr;
    if (hello == nullptr) continue;
    ++hellos;
    ASSERT_TRUE(hello->lan);
    EXPECT_EQ(hello->lan->pubkey, std::vector<uint8_t>(key.begin(), key.end()));
    EXPECT_EQ(hello->lan->ad_seq, 1u) << "the number the session's first Hello took";
  }
  EXPECT_EQ(hellos, 1);
}

TEST(RunScriptedTest, ARosterOfMoreThan1024DevicesIsRefused) {
  std::string self;
  auto roster_of = [&self](size_t count) {
    Msg::Roster roster;
    roster.revision = count;
    roster.devices.push_back({self, true});
    for (const auto& id : new_ids(count - 1)) roster.devices.push_back({id, false});
    return roster;
  };
  std::promise<void> known;
  std::shared_future<void> self_known = known.get_future().share();
  ScriptedServer server([&, self_known](ScriptConn& c) {
    self_known.wait_for(20s);
    if (!authenticate(c)) return;
    c.send(Msg{roster_of(1025)});
    c.send(Msg{roster_of(1024)});
    drain(c, 20s);
  });
  ScriptedSpace space(server.url(), quick_timing());
  self = space.device_id;
  known.set_value();
  EXPECT_TRUE(eventually([&] { return error_of(space.runtime) == "服务器发来的设备名单过长(1025 台),未采用"; }))
      << error_of(space.runtime);
  // The next roster, at the limit, is taken; the session went on.
  EXPECT_TRUE(eventually([&] {
    auto roster = space.runtime->status_copy().roster;
    return roster && roster->size() == 1024;
  }));
  EXPECT_EQ(state_of(space.runtime), "online");
  EXPECT_EQ(server.accepted(), 1u);
}

// The next client message of kind T, passing over the others (the
// session's Hellos and Pings).
template <class T>
std::optional<T> recv_kind(quorvel::testing::ScriptConn& c) {
  for (;;) {
    auto msg = c.recv(10s);
    if (!msg) return std::nullopt;
    if (auto* got = std::get_if<T>(&msg->kind)) return *got;
  }
}

TEST(RunScriptedTest, RosterAndAdministrationAnswersTheRelayNeverGives) {
  using ScriptMsg = sync_proto::ServerMsg;
  using quorvel::testing::ScriptConn;
  const std::string target = relay::testing::new_ulid();
  const ScriptMsg roster{ScriptMsg::Roster{std::nullopt, 1, {{"01HDEV00000000000000000001", true}}}};
  // What the script of the case that reads it received; set anew per case.
  std::optional<std::promise<sync_proto::ClientMsg::DeviceAdmin>> seen_admin;
  struct Case {
    const char* what;
    std::function<void(ScriptConn&)> script;
    std::function<void(ScriptedSpace&)> check;
  } cases[] = {
      {"before the first Roster, refreshes and administration are refused",
       [](ScriptConn& c) {
         if (authenticate(c)) c.client_gone(20s);
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return state_of(s.runtime) == "online"; }));
         EXPECT_EQ(refresh(s.runtime, s.f.io.get_executor()), roster::kNotCapableText);
         EXPECT_EQ(administer(s.runtime, s.f.io.get_executor(), target, sync_proto::DeviceAction::GrantAdmin), roster::kNotCapableText);
       }},
      {"a RosterNack answers the refresh",
       [&](ScriptConn& c) {
         if (!authenticate(c) || !c.send(roster)) return;
         while (auto req = recv_kind<sync_proto::ClientMsg::RosterReq>(c)) {
           c.send(ScriptMsg{ScriptMsg::RosterNack{req->n, "busy"}});
         }
       },
       [](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(refresh(s.runtime, s.f.io.get_executor()), "服务器繁忙,稍后再试");
         EXPECT_EQ(state_of(s.runtime), "online");
       }},
      {"a DeviceAdmin never acknowledged times out; the server's late Err is shown",
       [&](ScriptConn& c) {
         if (!authenticate(c) || !c.send(roster)) return;
         auto admin = recv_kind<sync_proto::ClientMsg::DeviceAdmin>(c);
         if (!admin) return;
         seen_admin->set_value(*admin);
         // The next request comes after the time-out: the late Err, then the
         // refresh's roster.
         auto req = recv_kind<sync_proto::ClientMsg::RosterReq>(c);
         if (!req) return;
         c.send(ScriptMsg{ScriptMsg::Err{"unknown_device", "late"}});
         c.send(ScriptMsg{ScriptMsg::Roster{req->n, 2, {{"01HDEV00000000000000000001", true}}}});
         c.client_gone(20s);
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(administer(s.runtime, s.f.io.get_executor(), target, sync_proto::DeviceAction::GrantAdmin), roster::kAdminTimeoutText);
         auto sent = seen_admin->get_future();
         ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
         const auto admin = sent.get();
         EXPECT_EQ(admin.account, s.account);
         EXPECT_EQ(admin.target, target);
         EXPECT_EQ(admin.action, sync_proto::DeviceAction::GrantAdmin);
         // Signed over this connection's Challenge.
         const auto payload = sync_proto::device_admin_sig_payload(quorvel::testing::script_nonce(), s.account,
                                                                   s.device_id, target, admin.action);
         const auto key = pubkey_of(s.seed);
         ASSERT_EQ(admin.sig.size(), 64u);
         EXPECT_EQ(crypto_sign_verify_detached(admin.sig.data(), payload.data(), payload.size(), key.data()), 0);
         EXPECT_EQ(refresh(s.runtime, s.f.io.get_executor()), "ok");
         EXPECT_EQ(error_of(s.runtime), "服务器拒绝:late");
       }},
      {"the connection ends while a DeviceAdmin waits",
       [&](ScriptConn& c) {
         if (!authenticate(c) || !c.send(roster)) return;
         if (recv_kind<sync_proto::ClientMsg::DeviceAdmin>(c)) c.close();
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(administer(s.runtime, s.f.io.get_executor(), target, sync_proto::DeviceAction::GrantAdmin), roster::kAdminDisconnectText);
       }},
      {"the connection ends while a refresh waits",
       [&](ScriptConn& c) {
         if (!authenticate(c) || !c.send(roster)) return;
         if (recv_kind<sync_proto::ClientMsg::RosterReq>(c)) c.close();
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(refresh(s.runtime, s.f.io.get_executor()), roster::kRosterDisconnectText);
       }},
  };
  Timing timing;  // the product's tick: the scripts see no RosterReq of a tick
  timing.device_admin = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen_admin.emplace();
    quorvel::testing::ScriptedServer server(c.script);
    ScriptedSpace space(server.url(), timing);
    c.check(space);
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
