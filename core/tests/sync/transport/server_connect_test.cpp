// Opening a server session against a scripted server (what the relay never
// does) and against the real relay. Real sockets, real time with shortened
// limits: every case waits for its result, never for a duration.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "scenario_steps.h"
#include "support/relay_process.h"
#include "support/scripted_server.h"
#include "sync/transport/session/server_connect.h"
#include "sync/transport/common/server_texts.h"
#include "sync/transport/session/ws_client.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvel::testing::ScriptConn;
using quorvel::testing::ScriptedServer;
using Msg = sync_proto::ServerMsg;

SyncConfig config_of(const relay::testing::TestDevice& device) {
  SyncConfig cfg;
  cfg.account_id = device.account;
  cfg.device_id = device.device;
  cfg.device_key = crypto::SecretKey32(device.seed);
  return cfg;
}

// The runtime's run time on a thread of its own.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ShutdownWatch shutdown;
  ~Runtime() {
    work.reset();
    shutdown.request();
    thread.join();
  }

  // Limits an answering server never meets, unless a case asks for short ones.
  ServerDial dial(Timing timing = patient_timing(), WsOptions ws = {}) {
    return ServerDial{io.get_executor(), TimeSource(), timing, std::move(ws)};
  }
  // Limits that an answering server never meets.
  static Timing patient_timing() {
    Timing t;
    t.dial = 10'000ms;
    t.auth_frame = 10'000ms;
    t.connect_overall = 15'000ms;
    return t;
  }
  static Timing short_timing() {
    Timing t;
    t.dial = 2'000ms;
    t.auth_frame = 300ms;
    t.connect_overall = 1'000ms;
    return t;
  }

  std::future<Result<AuthedSocket>> start(ServerDial dial, std::string url, SyncConfig cfg) {
    auto promise = std::make_shared<std::promise<Result<AuthedSocket>>>();
    auto done = promise->get_future();
    asio::co_spawn(
        io,
        [this, promise, dial = std::move(dial), url = std::move(url),
         cfg = std::move(cfg)]() -> asio::awaitable<void> {
          promise->set_value(co_await connect_and_auth(dial, url, cfg, shutdown));
        },
        asio::detached);
    return done;
  }

  // The attempt's failure text, or "authed".
  std::string outcome(ServerDial dial, std::string url, SyncConfig cfg) {
    auto done = start(std::move(dial), std::move(url), std::move(cfg));
    if (done.wait_for(20s) != std::future_status::ready) return "still waiting";
    auto result = done.get();
    return result.ok() ? "authed" : result.error().message;
  }
};

SyncConfig scripted_config() {
  auto device = relay::testing::make_device(relay::testing::new_ulid());
  return config_of(device);
}

TEST(ConnectAndAuthTest, ScriptedServersEndTheAttemptWithTheirTexts) {
  const std::vector<uint8_t> undecodable = {0xff, 0x00, 0x13};
  const struct Case {
    const char* what;
    ScriptedServer::Script script;
    std::string expected;  // whole text, or a prefix ending in ':'
  } cases[] = {
      {"frames before the Challenge are passed over",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Pong{}});
         c.send(Msg{Msg::Authed{}});
         c.send_text("hello");
         c.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
         if (c.recv(5s)) c.send(Msg{Msg::Authed{}});
         c.client_gone(5s);
       },
       "authed"},
      {"an Err instead of the Challenge",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Err{"auth_failed", "no"}});
         c.client_gone(5s);
       },
       "服务器拒绝(账户被封禁,或本设备未注册/已吊销)"},
      {"an Err answering Auth with a code of no sentence",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Challenge{{}}});
         if (c.recv(5s)) c.send(Msg{Msg::Err{"strange", "odd detail"}});
         c.client_gone(5s);
       },
       human_err("strange", "odd detail")},
      {"silence after the opening handshake", [](ScriptConn& c) { c.client_gone(5s); }, "等服务器响应超时"},
      {"silence after Auth",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Challenge{{1}}});
         c.client_gone(5s);
       },
       "等服务器响应超时"},
      {"a close frame while Authed is awaited",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Challenge{{1}}});
         if (c.recv(5s)) c.close();
       },
       "连接被服务器关闭"},
      {"the connection dropped while Authed is awaited",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Challenge{{1}}});
         c.recv(5s);
       },
       "连接被服务器关闭"},
      {"an undecodable binary message",
       [&](ScriptConn& c) {
         c.send_bytes(undecodable);
         c.client_gone(5s);
       },
       "服务器帧无法解码(两端版本不一致?)"},
      {"an empty binary message",
       [](ScriptConn& c) {
         c.send_bytes({});
         c.client_gone(5s);
       },
       "服务器帧无法解码(两端版本不一致?)"},
      {"a message over 1 MiB",
       [](ScriptConn& c) {
         c.send_bytes(std::vector<uint8_t>(kMaxServerMessage + 1, 0x41));
         c.client_gone(5s);
       },
       "连接错误:服务器发来的消息超过本机的上限"},
      // Each frame comes well within the step limit; only the limit on the
      // whole attempt ends it.
      {"a trickle of pings and Pongs that never reaches Authed",
       [](ScriptConn& c) {
         c.send(Msg{Msg::Challenge{{1}}});
         for (int i = 0; i < 400 && !c.client_gone(50ms); ++i) {
           if (i % 2 == 0) {
             c.ping();
           } else {
             c.send(Msg{Msg::Pong{}});
           }
         }
       },
       "等服务器响应超时"},
  };
  Runtime rt;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ScriptedServer server(test.script);
    // Only the cases that end at a limit run with the short ones: on a
    // loaded machine a short limit would end the others first.
    const bool at_a_limit = test.expected == "等服务器响应超时";
    const std::string got =
        rt.outcome(rt.dial(at_a_limit ? Runtime::short_timing() : Runtime::patient_timing()), server.url(),
                   scripted_config());
    if (!test.expected.empty() && test.expected.back() == ':') {
      EXPECT_EQ(got.rfind(test.expected, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, test.expected);
    }
  }
}

// A read whose deadline passes as its frame is handed over: the frame
// waits, whole, for the next read. Each read here is already due, so the
// deadline and the frame race on every call.
TEST(WsClientTest, AFrameThatMeetsItsReadDeadlineStaysWholeForTheNextRead) {
  constexpr int kFrames = 512;
  const auto frame_of = [](int i) {
    return std::vector<uint8_t>{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0xab};
  };
  ScriptedServer server([&](ScriptConn& c) {
    for (int i = 0; i < kFrames; ++i) {
      if (!c.send_bytes(frame_of(i))) return;
    }
    c.client_gone(10s);
  });
  asio::io_context io;
  auto time = std::make_shared<VirtualTime>();
  ShutdownWatch shutdown;
  std::vector<std::vector<uint8_t>> frames;
  std::string ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        WsDial dialled = co_await WsClient::connect(io.get_executor(), server.url(), {}, TimeSource(time),
                                                    time->now() + 10s, shutdown);
        auto* client = std::get_if<std::unique_ptr<WsClient>>(&dialled);
        if (client == nullptr) {
          ended = "no connection";
          co_return;
        }
        while (frames.size() < kFrames) {
          WsItem item = co_await (*client)->next(time->now(), shutdown);
          if (std::holds_alternative<ws_item::TimedOut>(item)) continue;
          auto* binary = std::get_if<ws_item::Binary>(&item);
          if (binary == nullptr) {
            ended = "an item that is not a frame";
            co_return;
          }
          frames.push_back(std::move(binary->bytes));
        }
        (*client)->abort();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ended, "");
  ASSERT_EQ(frames.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(frames[i], frame_of(i)) << "frame " << i;
  }
}

TEST(ConnectAndAuthTest, AuthIsSignedOverTheChallengeNonce) {
  const auto device = relay::testing::make_device(relay::testing::new_ulid());
  std::optional<sync_proto::ClientMsg> auth;
  ScriptedServer server([&](ScriptConn& c) {
    c.send(Msg{Msg::Challenge{quorvel::testing::script_nonce()}});
    auth = c.recv(5s);
    c.send(Msg{Msg::Authed{}});
    c.client_gone(5s);
  });
  Runtime rt;
  auto done = rt.start(rt.dial(), server.url(), config_of(device));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().nonce, quorvel::testing::script_nonce());
  result.value().ws.reset();
  ASSERT_TRUE(auth.has_value());
  const auto* sent = std::get_if<sync_proto::ClientMsg::Auth>(&auth->kind);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->account, device.account);
  EXPECT_EQ(sent->device, device.device);
  EXPECT_EQ(sent->caps, std::vector<std::string>{"device_roster_v1"});
  const auto payload = sync_proto::auth_sig_payload(quorvel::testing::script_nonce(), device.account, device.device);
  ASSERT_EQ(sent->sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(sent->sig.data(), payload.data(), payload.size(), device.pubkey.data()), 0);
}

TEST(ConnectAndAuthTest, DialFailures) {
  Runtime rt;
  // A port nobody listens on: the listener is closed again before the dial.
  std::string closed_url;
  { ScriptedServer gone([](ScriptConn&) {}); closed_url = gone.url(); }
  EXPECT_EQ(rt.outcome(rt.dial(), closed_url, scripted_config()), "连不上服务器:服务器拒绝连接(那个端口上没有服务在听)");
  EXPECT_EQ(rt.outcome(rt.dial(), "http://127.0.0.1/ws", scripted_config()),
            "连不上服务器:地址不是以 ws:// 或 wss:// 开头");

}

TEST(ConnectAndAuthTest, ShutdownEndsAWaitAtOnce) {
  ScriptedServer server([](ScriptConn& c) { c.client_gone(20s); });
  Runtime rt;
  Timing product;  // waits of 10 s and 30 s: the shutdown must not wait for them
  auto done = rt.start(rt.dial(product), server.url(), scripted_config());
  ASSERT_TRUE(server.wait_accepted(1, 10s));
  rt.shutdown.request();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kShutdownText);
}

TEST(ConnectAndAuthTest, WssChecksTheCertificateAgainstTheTrustedRoots) {
  relay::testing::TempDir dir;
  const auto cert = relay::testing::make_test_certificate(dir.path());
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string cert_pem = read(cert.cert_pem);
  quorvel::testing::ScriptedServerOptions tls{std::make_pair(cert_pem, read(cert.key_pem))};
  ScriptedServer server(
      [](ScriptConn& c) {
        c.send(Msg{Msg::Challenge{{1}}});
        if (c.recv(5s)) c.send(Msg{Msg::Authed{}});
        c.client_gone(5s);
      },
      tls);
  Runtime rt;
  // The built-in roots alone do not know the test's certificate. Both
  // handshakes get limits they never meet: under a sanitizer on a loaded
  // machine a TLS handshake can take longer than the short limits.
  const std::string refused = rt.outcome(rt.dial(Runtime::patient_timing()), server.url(), scripted_config());
  EXPECT_EQ(refused, "连不上服务器:TLS 握手失败:服务器证书不受信任,或不是这个地址的");
  EXPECT_EQ(rt.outcome(rt.dial(Runtime::patient_timing(), WsOptions{kMaxServerMessage, {cert_pem}}), server.url(),
                       scripted_config()),
            "authed");
  EXPECT_NE(builtin_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

// One step of a session may queue many messages at once: the client takes
// them all, and a wait for room ends once a server that reads slowly has
// taken enough of them; every message arrives, in order.
TEST(WsClientQueueTest, ABurstQueuedAtOnceWaitsForRoomAndEveryMessageArrives) {
  constexpr uint64_t kBurst = 1000;
  std::promise<void> queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  std::promise<std::vector<uint64_t>> arrived;
  quorvel::testing::ScriptedServerOptions small;
  small.small_buffers = true;
  ScriptedServer server(
      [&](ScriptConn& c) {
        // The slow reader: nothing is read before the whole burst is queued.
        if (all_queued.wait_for(20s) != std::future_status::ready) return;
        std::vector<uint64_t> numbers;
        while (numbers.size() < kBurst) {
          std::optional<sync_proto::ClientMsg> msg = c.recv(10s);
          if (!msg) break;
          if (auto* send = std::get_if<sync_proto::ClientMsg::Send>(&msg->kind)) numbers.push_back(send->n);
        }
        arrived.set_value(std::move(numbers));
        c.client_gone(10s);
      },
      small);
  Runtime rt;
  std::promise<std::string> outcome;
  asio::co_spawn(
      rt.io,
      [&]() -> asio::awaitable<void> {
        const TimeSource time;
        WsDial dialled = co_await WsClient::connect(rt.io.get_executor(), server.url(), {}, time, time.now() + 10s,
                                                    rt.shutdown);
        auto* client = std::get_if<std::unique_ptr<WsClient>>(&dialled);
        if (client == nullptr) {
          outcome.set_value("not connected");
          co_return;
        }
        std::string refused;
        for (uint64_t n = 0; n < kBurst && refused.empty(); ++n) {
          sync_proto::ClientMsg msg{sync_proto::ClientMsg::Send{n, "*", sync_proto::Lane::Direct,
                                                                std::vector<uint8_t>(200, 0x5a)}};
          if (Status sent = send_client(**client, msg); !sent.ok()) refused = sent.error().message;
        }
        queued.set_value();
        if (!refused.empty()) {
          outcome.set_value(refused);
          co_return;
        }
        const WsRoom room = co_await (*client)->wait_for_room(kWsSendQueue, time.now() + 20s, rt.shutdown);
        outcome.set_value(room == WsRoom::Room ? "room" : "no room");
        co_await (*client)->close(time.now() + 20s, rt.shutdown);
      },
      asio::detached);
  auto said = outcome.get_future();
  ASSERT_EQ(said.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(said.get(), "room");
  auto numbers = arrived.get_future();
  ASSERT_EQ(numbers.wait_for(30s), std::future_status::ready);
  std::vector<uint64_t> expected(kBurst);
  std::iota(expected.begin(), expected.end(), uint64_t{0});
  EXPECT_EQ(numbers.get(), expected);
}

TEST(ConnectAndAuthTest, TheRelayAuthenticatesARegisteredDeviceAndRefusesAnUnknownOne) {
  auto relay = relay::testing::RelayProcess::start();
  ASSERT_TRUE(relay);
  auto first = relay::testing::create_account(relay->url());
  ASSERT_TRUE(first.client);
  Runtime rt;
  Timing timing;  // the product's limits: the relay answers at once
  EXPECT_EQ(rt.outcome(rt.dial(timing), relay->url(), config_of(first.device)), "authed");
  // Another path of the relay: no WebSocket there, and its HTTP answer says so.
  std::string elsewhere = relay->url();
  elsewhere.replace(elsewhere.rfind("/ws"), 3, "/elsewhere");
  EXPECT_EQ(rt.outcome(rt.dial(timing), elsewhere, config_of(first.device)),
            "连不上服务器:服务器没有接受 WebSocket 连接(HTTP 404)");
  const auto stranger = relay::testing::make_device(first.device.account);
  EXPECT_EQ(rt.outcome(rt.dial(timing), relay->url(), config_of(stranger)),
            "服务器拒绝(账户被封禁,或本设备未注册/已吊销)");
}

}  // namespace
}  // namespace quorvel::sync::transport
