// Two space runtimes syncing through the real relay: each space file has
// its own device id and key, registered with the relay, and its own
// supervisor runtime on real time with a shortened tick.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <sodium.h>

#include "notes/ideas.h"
#include "scenario_steps.h"
#include "support/relay_process.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/config.h"
#include "sync/transport/control.h"
#include "sync/transport/device_pubkey.h"
#include "sync/transport/peer_ads.h"
#include "sync/transport/run.h"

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

}  // namespace
}  // namespace quorvel::sync::transport
