// Space runtimes against the real relay: each space file has its own
// device id and key, registered with the relay, and its own supervisor
// runtime on real time with a shortened tick. Then one runtime against a
// scripted server, for the answers the relay never gives (a RosterNack, no
// receipt of a DeviceAdmin, no Roster at all).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <sodium.h>

#include "notes/ideas.h"
#include "scenario_steps.h"
#include "support/relay_process.h"
#include "support/scripted_server.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/config.h"
#include "sync/transport/control.h"
#include "sync/transport/device_pubkey.h"
#include "sync/transport/peer_ads.h"
#include "sync/transport/roster_sched.h"
#include "sync/transport/run.h"
#include "sync/transport/server_texts.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using supervisor::testing::SupervisorFixture;
using quorvel::testing::must;

Timing quick_timing() {
  Timing t;
  t.tick = 200ms;
  t.backoff_first = 100ms;
  t.backoff_max = 400ms;
  return t;
}

// Waits (by looking again and again, never for a set time) until `done`
// holds, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Device {
  relay::testing::TestDevice device;
  std::shared_ptr<supervisor::ActiveRuntime> runtime;
};

int64_t op_count(const std::shared_ptr<supervisor::ActiveRuntime>& runtime) {
  std::lock_guard lock(runtime->db->mutex);
  auto count = runtime->db->value.query_int("SELECT COUNT(*) FROM oplog");
  return count && *count ? **count : -1;
}

std::string state_of(const std::shared_ptr<supervisor::ActiveRuntime>& runtime) {
  std::lock_guard lock(runtime->status->mutex);
  return runtime->status->value.state;
}

std::string error_of(const std::shared_ptr<supervisor::ActiveRuntime>& runtime) {
  std::lock_guard lock(runtime->status->mutex);
  return runtime->status->value.error.value_or("");
}

// The devices of the roster in the status, or -1 while none is shown.
int roster_size(const std::shared_ptr<supervisor::ActiveRuntime>& runtime) {
  std::lock_guard lock(runtime->status->mutex);
  return runtime->status->value.roster ? static_cast<int>(runtime->status->value.roster->size()) : -1;
}

// Queues the request `make` builds around a reply of T and waits for the
// answer: "ok", the failure text, or "closed" for a reply dropped
// unanswered.
template <class T, class Make>
std::string ask(const std::shared_ptr<supervisor::ActiveRuntime>& runtime, const boost::asio::any_io_executor& ex,
                Make make) {
  auto reply = make_reply<T>(ex);
  if (runtime->control.try_send(make(std::move(reply.reply))) != ControlSend::Queued) return "not queued";
  auto answered = std::make_shared<std::promise<std::string>>();
  reply.wait->async_receive([answered](boost::system::error_code, std::optional<Result<T>> got) {
    answered->set_value(!got ? "closed" : got->ok() ? "ok" : got->error().message);
  });
  auto text = answered->get_future();
  if (text.wait_for(20s) != std::future_status::ready) return "no answer";
  return text.get();
}

std::string refresh(const std::shared_ptr<supervisor::ActiveRuntime>& runtime, const boost::asio::any_io_executor& ex) {
  return ask<void>(runtime, ex, [](Reply<void> r) { return Control{Control::RosterRefresh{std::move(r)}}; });
}

std::string administer(const std::shared_ptr<supervisor::ActiveRuntime>& runtime,
                       const boost::asio::any_io_executor& ex, std::string target, sync_proto::DeviceAction action) {
  return ask<void>(runtime, ex, [&](Reply<void> r) {
    return Control{Control::DeviceAdmin{std::move(target), action, std::move(r)}};
  });
}

struct TwoDevices {
  std::unique_ptr<relay::testing::RelayProcess> relay = relay::testing::RelayProcess::start();
  SupervisorFixture f{8, supervisor::RuntimeSetup{run_body, TimeSource(), quick_timing()}};
  std::array<unsigned char, 32> k_acc{};
  std::vector<Device> devices;

  TwoDevices() {
    randombytes_buf(k_acc.data(), k_acc.size());
    const std::string account = relay::testing::new_ulid();
    std::optional<relay::testing::Online> opener;
    for (int d = 0; d < 2; ++d) {
      auto& space = f.new_space();
      relay::testing::TestDevice device;
      device.account = account;
      device.device = *must(meta_get(space.conn, "device_id"));
      randombytes_buf(device.seed.data(), device.seed.size());
      device.pubkey = pubkey_of(device.seed);
      if (d == 0) {
        opener = relay::testing::create_account(relay->url(), std::nullopt, device);
        opener->reads_rosters = false;
      } else {
        relay::testing::add_device(relay->url(), *opener, std::nullopt, device);
      }
      quorvel::testing::must_ok(save_config(space.conn, account, k_acc, device.seed, relay->url(), true));
      devices.push_back({device, must(f.activate(space, f.spec(d == 0 ? "main" : relay::testing::new_ulid())))});
    }
    opener.reset();
    f.run_in_background();
  }

  void capture(size_t d, const std::string& text) {
    auto& rt = devices[d].runtime;
    std::lock_guard db(rt->db->mutex);
    std::lock_guard clock(rt->clock->mutex);
    must(notes::capture(rt->db->value, rt->clock->value, text));
  }
};

TEST(RunRelayTest, TwoSpacesSyncBothWaysThroughTheRelay) {
  TwoDevices two;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(eventually([&] { return state_of(two.devices[0].runtime) == "online"; }));
  ASSERT_TRUE(eventually([&] { return state_of(two.devices[1].runtime) == "online"; }));

  two.capture(0, "from the first");
  two.capture(1, "from the second");
  two.capture(0, "first again");
  const bool converged = eventually([&] {
    const int64_t a = op_count(two.devices[0].runtime);
    return a > 0 && a == op_count(two.devices[1].runtime) && a >= 3;
  });
  EXPECT_TRUE(converged) << op_count(two.devices[0].runtime) << " vs " << op_count(two.devices[1].runtime);
}

TEST(RunRelayTest, TheRelayRestartedMidSessionIsRedialledAndNothingIsLost) {
  TwoDevices two;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(eventually([&] { return state_of(two.devices[1].runtime) == "online"; }));
  two.capture(0, "before");
  ASSERT_TRUE(eventually([&] { return op_count(two.devices[1].runtime) == op_count(two.devices[0].runtime); }));

  // The same port is needed again: the devices keep their stored address.
  two.relay->kill();
  ASSERT_TRUE(eventually([&] { return state_of(two.devices[0].runtime) == "offline"; }));
  two.capture(0, "while away");
  // A new port: the devices are told through a configuration change.
  ASSERT_TRUE(two.relay->start_again());
  for (auto& device : two.devices) {
    std::lock_guard lock(device.runtime->db->mutex);
    quorvel::testing::must_ok(set_server(device.runtime->db->value, two.relay->url()));
  }
  for (auto& device : two.devices) {
    EXPECT_EQ(device.runtime->control.try_send(Control{Control::ConfigChanged{}}), ControlSend::Queued);
  }
  EXPECT_TRUE(eventually([&] {
    const int64_t a = op_count(two.devices[0].runtime);
    return a == op_count(two.devices[1].runtime) && a >= 2;
  })) << op_count(two.devices[0].runtime) << " vs " << op_count(two.devices[1].runtime);
}

TEST(RunRelayTest, TheAdminDevicesRosterRequests) {
  TwoDevices two;
  ASSERT_TRUE(two.relay);
  const auto& admin = two.devices[0].runtime;
  const auto ex = two.f.io.get_executor();
  ASSERT_TRUE(eventually([&] { return roster_size(admin) == 2; }));

  // Answered by the relay's Roster, well within the page's 8 s.
  EXPECT_EQ(refresh(admin, ex), "ok");
  std::string lower = two.devices[1].device.device;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(administer(admin, ex, lower, sync_proto::DeviceAction::Remove), "设备编号形态不合法");
  EXPECT_EQ(ask<std::string>(admin, ex, [](Reply<std::string> r) { return Control{Control::PairStart{std::move(r)}}; }),
            kNoPairingText);
  EXPECT_EQ(roster_size(admin), 2);
  EXPECT_EQ(state_of(admin), "online");
}

TEST(RunRelayTest, ADeviceRemovedByTheAdminIsCutOffAndRefusedAtItsNextConnect) {
  TwoDevices two;
  ASSERT_TRUE(two.relay);
  const auto& admin = two.devices[0].runtime;
  const auto& removed = two.devices[1].runtime;
  const auto ex = two.f.io.get_executor();
  ASSERT_TRUE(eventually([&] { return roster_size(admin) == 2 && state_of(removed) == "online"; }));

  EXPECT_EQ(administer(admin, ex, two.devices[1].device.device, sync_proto::DeviceAction::Remove), "ok");
  EXPECT_TRUE(eventually([&] { return roster_size(admin) == 1; }));
  EXPECT_TRUE(eventually([&] {
    return state_of(removed) == "offline" && error_of(removed) == human_err("auth_failed", "");
  })) << state_of(removed) << " " << error_of(removed);
  // Not answered twice: the same request now finds no such device.
  EXPECT_EQ(administer(admin, ex, two.devices[1].device.device, sync_proto::DeviceAction::Remove),
            human_err("unknown_device", "The account has no such device."));
}

// The runtime parks, "off", while its space cannot sync, and answers
// requests at once with why.
TEST(RunRelayTest, ASpaceThatCannotSyncIsOffAndRefusesRequestsWithWhy) {
  const struct {
    const char* what;
    std::function<void(db::Connection&)> prepare;
    bool configured;
    std::optional<std::string> error;
    std::string_view refusal;
  } cases[] = {
      {"no account", [](db::Connection&) {}, false, std::nullopt, kNoAccountText},
      {"a broken configuration",
       [](db::Connection& conn) { quorvel::testing::must_ok(meta_put(conn, "account_id", relay::testing::new_ulid())); },
       false, "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断", kBadConfigText},
      {"an identity switch under way",
       [](db::Connection& conn) {
         std::array<unsigned char, 32> key{};
         quorvel::testing::must_ok(
             save_config(conn, relay::testing::new_ulid(), key, key, "ws://127.0.0.1:9/ws", true));
         quorvel::testing::must_ok(meta_put(conn, "pending_state", "prepared"));
       },
       true, "纪元切换进行中(新身份已备、注册未确认):普通同步已封闸,请完成新身份注册与离线压实",
       kIdentitySwitchText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorFixture f{8, supervisor::RuntimeSetup{run_body, TimeSource(), quick_timing()}};
    auto& space = f.new_space();
    c.prepare(space.conn);
    auto runtime = must(f.activate(space, f.spec("main")));
    f.run_in_background();
    ASSERT_TRUE(eventually([&] { return state_of(runtime) == "off"; }));
    {
      std::lock_guard lock(runtime->status->mutex);
      EXPECT_EQ(runtime->status->value.configured, c.configured);
      EXPECT_EQ(runtime->status->value.error, c.error);
    }
    auto reply = make_reply<void>(f.io.get_executor());
    ASSERT_EQ(runtime->control.try_send(Control{Control::RosterRefresh{std::move(reply.reply)}}),
              ControlSend::Queued);
    std::promise<std::string> answered;
    reply.wait->async_receive([&](boost::system::error_code, std::optional<Result<void>> got) {
      answered.set_value(got && !got->ok() ? got->error().message : "no refusal");
    });
    auto text = answered.get_future();
    ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text.get(), c.refusal);
  }
}

TEST(RunRelayTest, EachSessionShowsTheLanPeersWhoseStoredAdvertisementIsDisabled) {
  SupervisorFixture f{8, supervisor::RuntimeSetup{run_body, TimeSource(), quick_timing()}};
  auto& space = f.new_space();
  std::array<unsigned char, 32> key{};
  quorvel::testing::must_ok(save_config(space.conn, relay::testing::new_ulid(), key, key, "ws://127.0.0.1:9/ws", true));
  const SyncConfig config = *must(load_config(space.conn));
  quorvel::testing::must_ok(reconcile_lan_ad_owner(space.conn, config));
  const std::string conflicted = relay::testing::new_ulid();
  const std::string fine = relay::testing::new_ulid();
  lan::LanPeerAd ad;
  ad.pubkey = std::vector<uint8_t>(32, 1);
  ad.key_conflict = true;
  quorvel::testing::must_ok(write_peer_ad(space.conn, conflicted, ad));
  ad.pubkey = std::vector<uint8_t>(32, 2);
  ad.key_conflict = false;
  quorvel::testing::must_ok(write_peer_ad(space.conn, fine, ad));
  auto runtime = must(f.activate(space, f.spec("main")));
  f.run_in_background();
  // The relay is not there: the session fails, and the list stays.
  ASSERT_TRUE(eventually([&] { return state_of(runtime) == "offline"; }));
  std::lock_guard lock(runtime->status->mutex);
  EXPECT_EQ(runtime->status->value.lan_disabled, std::vector<std::string>{conflicted});
  EXPECT_EQ(runtime->status->value.lan_warning, std::nullopt);
}

// The scripted server's side of a session: the Challenge, the Auth read
// back, Authed.
bool handshake(quorvel::testing::ScriptConn& c) {
  c.send(sync_proto::ServerMsg{sync_proto::ServerMsg::Challenge{quorvel::testing::script_nonce()}});
  if (!c.recv(5s)) return false;
  return c.send(sync_proto::ServerMsg{sync_proto::ServerMsg::Authed{}});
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

// One space runtime whose server is a scripted one; its device is
// registered nowhere (the script checks no signature).
struct ScriptedSpace {
  SupervisorFixture f;
  std::shared_ptr<supervisor::ActiveRuntime> runtime;
  std::string account = relay::testing::new_ulid();
  std::string device;
  std::array<unsigned char, 32> seed{};

  ScriptedSpace(const std::string& url, Timing timing)
      : f{8, supervisor::RuntimeSetup{run_body, TimeSource(), timing}} {
    auto& space = f.new_space();
    device = *must(meta_get(space.conn, "device_id"));
    std::array<unsigned char, 32> k_acc{};
    randombytes_buf(k_acc.data(), k_acc.size());
    randombytes_buf(seed.data(), seed.size());
    quorvel::testing::must_ok(save_config(space.conn, account, k_acc, seed, url, true));
    runtime = must(f.activate(space, f.spec("main")));
    f.run_in_background();
  }
  std::string ask_refresh() { return refresh(runtime, f.io.get_executor()); }
  std::string ask_admin(const std::string& target) {
    return administer(runtime, f.io.get_executor(), target, sync_proto::DeviceAction::GrantAdmin);
  }
  bool connected() const {
    return eventually([&] { return state_of(runtime) == "online" || state_of(runtime) == "booting"; });
  }
};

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
         if (handshake(c)) c.client_gone(20s);
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(s.connected());
         EXPECT_EQ(s.ask_refresh(), roster::kNotCapableText);
         EXPECT_EQ(s.ask_admin(target), roster::kNotCapableText);
       }},
      {"a RosterNack answers the refresh",
       [&](ScriptConn& c) {
         if (!handshake(c) || !c.send(roster)) return;
         while (auto req = recv_kind<sync_proto::ClientMsg::RosterReq>(c)) {
           c.send(ScriptMsg{ScriptMsg::RosterNack{req->n, "busy"}});
         }
       },
       [](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(s.ask_refresh(), "服务器繁忙,稍后再试");
         EXPECT_EQ(state_of(s.runtime), "online");
       }},
      {"a DeviceAdmin never acknowledged times out; the server's late Err is shown",
       [&](ScriptConn& c) {
         if (!handshake(c) || !c.send(roster)) return;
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
         EXPECT_EQ(s.ask_admin(target), roster::kAdminTimeoutText);
         auto sent = seen_admin->get_future();
         ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
         const auto admin = sent.get();
         EXPECT_EQ(admin.account, s.account);
         EXPECT_EQ(admin.target, target);
         EXPECT_EQ(admin.action, sync_proto::DeviceAction::GrantAdmin);
         // Signed over this connection's Challenge.
         const auto payload = sync_proto::device_admin_sig_payload(quorvel::testing::script_nonce(), s.account,
                                                                   s.device, target, admin.action);
         const auto key = pubkey_of(s.seed);
         ASSERT_EQ(admin.sig.size(), 64u);
         EXPECT_EQ(crypto_sign_verify_detached(admin.sig.data(), payload.data(), payload.size(), key.data()), 0);
         EXPECT_EQ(s.ask_refresh(), "ok");
         EXPECT_EQ(error_of(s.runtime), "服务器拒绝:late");
       }},
      {"the connection ends while a DeviceAdmin waits",
       [&](ScriptConn& c) {
         if (!handshake(c) || !c.send(roster)) return;
         if (recv_kind<sync_proto::ClientMsg::DeviceAdmin>(c)) c.close();
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(s.ask_admin(target), roster::kAdminDisconnectText);
       }},
      {"the connection ends while a refresh waits",
       [&](ScriptConn& c) {
         if (!handshake(c) || !c.send(roster)) return;
         if (recv_kind<sync_proto::ClientMsg::RosterReq>(c)) c.close();
       },
       [&](ScriptedSpace& s) {
         ASSERT_TRUE(eventually([&] { return roster_size(s.runtime) == 1; }));
         EXPECT_EQ(s.ask_refresh(), roster::kRosterDisconnectText);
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
