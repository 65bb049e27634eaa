// Space runtimes syncing through the real relay: each space file has its
// own device id and key, registered with the relay, and its own supervisor
// runtime on real time with a shortened tick. The devices store the address
// of a loopback proxy in front of the relay, so that a relay started again
// on a new port is reached at the same address, and a test can cut or
// stall the connections.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sodium.h>

#include "notes/ideas.h"
#include "scenario_steps.h"
#include "session_fixture.h"
#include "support/loopback_proxy.h"
#include "support/relay_process.h"
#include "sync/boot/battery.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/config.h"
#include "sync/transport/control.h"
#include "sync/transport/device_pubkey.h"
#include "sync/transport/run.h"

namespace quorvel::sync::transport {
namespace {

using namespace std::chrono_literals;
using namespace transport::testing;
using supervisor::testing::SupervisorFixture;
using quorvel::testing::must;
using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

struct Device {
  relay::testing::TestDevice device;
  SpaceRuntime runtime;
};

// The next message of kind T on an admin's connection, passing over what
// the account's running devices send it meanwhile (their Hellos and ops,
// Peer reports, rosters).
template <class T>
std::optional<T> next_of(relay::testing::RelayClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    relay::testing::Received got = client.recv(1s);
    auto* msg = std::get_if<ServerMsg>(&got);
    if (msg == nullptr) {
      if (std::holds_alternative<relay::testing::TimedOut>(got)) continue;
      ADD_FAILURE() << "the admin's connection: " << relay::testing::describe(got);
      return std::nullopt;
    }
    if (auto* kind = std::get_if<T>(&msg->kind)) return std::move(*kind);
  }
  ADD_FAILURE() << "no " << sync_proto::kind_name(ServerMsg{T{}}) << " for the admin";
  return std::nullopt;
}

// The devices of one account, registered by an admin device that is no
// space (so that it can sign in while every space runs, and register a
// device later).
struct RelayDevices {
  std::unique_ptr<relay::testing::RelayProcess> relay = relay::testing::RelayProcess::start();
  quorvel::testing::LoopbackProxy proxy{relay ? quorvel::testing::port_of(relay->url()) : uint16_t{0}};
  SupervisorFixture f;
  std::array<unsigned char, 32> k_acc{};
  relay::testing::TestDevice admin;
  std::vector<Device> devices;

  explicit RelayDevices(size_t count, Timing timing = quick_timing())
      : f(8, supervisor::RuntimeSetup{run_body, TimeSource(), timing}) {
    if (!relay) return;
    randombytes_buf(k_acc.data(), k_acc.size());
    admin = relay::testing::make_device(relay::testing::new_ulid());
    {
      relay::testing::Online opener = relay::testing::create_account(relay->url(), std::nullopt, admin);
      opener.reads_rosters = false;
      for (size_t d = 0; d < count; ++d) {
        auto& space = f.new_space();
        relay::testing::TestDevice device = space_device(space);
        relay::testing::add_device(relay->url(), opener, std::nullopt, device);
        start(space, device);
      }
    }
    f.run_in_background();
  }

  relay::testing::TestDevice space_device(quorvel::testing::TestSpace& space) {
    relay::testing::TestDevice device;
    device.account = admin.account;
    device.device = *must(meta_get(space.conn, "device_id"));
    randombytes_buf(device.seed.data(), device.seed.size());
    device.pubkey = pubkey_of(device.seed);
    return device;
  }

  void start(quorvel::testing::TestSpace& space, const relay::testing::TestDevice& device) {
    quorvel::testing::must_ok(save_config(space.conn, admin.account, k_acc, device.seed, proxy.url(), true));
    const std::string id = devices.empty() ? "main" : relay::testing::new_ulid();
    devices.push_back({device, must(f.activate(space, f.spec(id)))});
  }

  // A new space registered now by the admin, while the others run, and
  // its runtime started.
  Device& register_later() {
    auto& space = f.new_space();
    const relay::testing::TestDevice device = space_device(space);
    relay::testing::Dial admin_dial = relay::testing::RelayClient::connect_authed(relay->url(), admin);
    EXPECT_TRUE(admin_dial.client) << admin_dial.error;
    if (admin_dial.client) {
      auto& admin_conn = *admin_dial.client;
      admin_conn.send(ClientMsg{ClientMsg::PairOpen{}});
      auto slot = next_of<ServerMsg::PairSlot>(admin_conn);
      if (slot) {
        relay::testing::Dial joiner = relay::testing::RelayClient::connect(relay->url());
        EXPECT_TRUE(joiner.client) << joiner.error;
        if (joiner.client) {
          joiner.client->send(ClientMsg{ClientMsg::PairJoin{slot->slot}});
          next_of<ServerMsg::PairPeer>(admin_conn);
          admin_conn.send(relay::testing::register_device(admin, device));
          auto registered = next_of<ServerMsg::Registered>(admin_conn);
          EXPECT_TRUE(registered && registered->device == device.device);
          admin_conn.send(ClientMsg{ClientMsg::PairClose{slot->slot}});
        }
      }
    }
    start(space, device);
    return devices.back();
  }

  void capture(size_t d, const std::string& text) {
    auto& rt = devices[d].runtime;
    std::lock_guard db(rt->db->mutex);
    std::lock_guard clock(rt->clock->mutex);
    must(notes::capture(rt->db->value, rt->clock->value, text));
  }

  bool all_online() {
    for (auto& device : devices) {
      if (state_of(device.runtime) != "online") return false;
    }
    return true;
  }

  // Every device holds the same op ids, as many rows as ids (nothing
  // applied twice), at least `least` of them.
  bool converged(size_t least) {
    const std::set<std::string> first = op_ids(devices[0].runtime);
    if (first.size() < least) return false;
    for (auto& device : devices) {
      if (op_ids(device.runtime) != first) return false;
      if (op_count(device.runtime) != static_cast<int64_t>(first.size())) return false;
    }
    return true;
  }

  std::string counts() {
    std::string text;
    for (auto& device : devices) text += std::to_string(op_count(device.runtime)) + " ";
    return text;
  }

  // Every space's database is exactly what its op log implies.
  void expect_sound() {
    for (auto& device : devices) {
      std::lock_guard lock(device.runtime->db->mutex);
      Status audited = boot::strict_battery(device.runtime->db->value);
      EXPECT_TRUE(audited.ok()) << audited.error().message;
    }
  }
};

TEST(RunRelayTest, TwoSpacesSyncBothWaysThroughTheRelay) {
  RelayDevices two(2);
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(eventually([&] { return two.all_online(); }));

  two.capture(0, "from the first");
  two.capture(1, "from the second");
  two.capture(0, "first again");
  EXPECT_TRUE(eventually([&] { return two.converged(3); })) << two.counts();
  two.expect_sound();
}

TEST(RunRelayTest, AThirdDeviceRegisteredLaterCatchesUpAtItsFirstConnect) {
  RelayDevices devices(2);
  ASSERT_TRUE(devices.relay);
  ASSERT_TRUE(eventually([&] { return devices.all_online(); }));
  devices.capture(0, "before the third");
  devices.capture(1, "also before the third");
  ASSERT_TRUE(eventually([&] { return devices.converged(2); })) << devices.counts();

  devices.register_later();
  EXPECT_TRUE(eventually([&] { return devices.converged(2); })) << devices.counts();
  // And it takes part from then on, both ways.
  devices.capture(2, "from the third");
  devices.capture(0, "after the third");
  EXPECT_TRUE(eventually([&] { return devices.converged(4); })) << devices.counts();
  devices.expect_sound();
}

TEST(RunRelayTest, TheRelayRestartedMidSessionIsRedialledAndNothingIsLost) {
  RelayDevices two(2);
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(eventually([&] { return two.all_online(); }));
  two.capture(0, "before");
  ASSERT_TRUE(eventually([&] { return two.converged(1); })) << two.counts();

  two.relay->kill();
  ASSERT_TRUE(eventually([&] { return state_of(two.devices[0].runtime) == "offline"; }));
  ASSERT_TRUE(eventually([&] { return state_of(two.devices[1].runtime) == "offline"; }));
  two.capture(0, "while away");
  two.capture(1, "also while away");
  // The relay comes back on a new port behind the same address: the
  // devices redial on their own, without a configuration change.
  ASSERT_TRUE(two.relay->start_again());
  two.proxy.retarget(quorvel::testing::port_of(two.relay->url()));
  EXPECT_TRUE(eventually([&] { return two.all_online(); }));
  EXPECT_TRUE(eventually([&] { return two.converged(3); })) << two.counts();
  two.expect_sound();
}

TEST(RunRelayTest, AStalledConnectionEndsWithTheSilenceTextAndIsRedialled) {
  Timing timing = quick_timing();
  timing.server_silence = 1'000ms;
  RelayDevices one(1, timing);
  ASSERT_TRUE(one.relay);
  ASSERT_TRUE(eventually([&] { return one.all_online(); }));
  const size_t dialled = one.proxy.accepted();
  // The route goes dead: no byte either way, no close.
  one.proxy.stall();
  EXPECT_TRUE(eventually([&] { return error_of(one.devices[0].runtime) == kSilentServerText; }))
      << error_of(one.devices[0].runtime);
  EXPECT_TRUE(one.proxy.wait_accepted(dialled + 1, 20s));
  EXPECT_TRUE(eventually([&] { return one.all_online(); }));
}

TEST(RunRelayTest, CutConnectionsAreRedialledAndWhatWasWrittenMeanwhileArrives) {
  RelayDevices two(2);
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(eventually([&] { return two.all_online(); }));
  const size_t dialled = two.proxy.accepted();
  two.proxy.cut();
  two.capture(0, "right after the cut");
  EXPECT_TRUE(two.proxy.wait_accepted(dialled + 2, 20s));
  EXPECT_TRUE(eventually([&] { return two.all_online(); }));
  EXPECT_TRUE(eventually([&] { return two.converged(1); })) << two.counts();
  two.expect_sound();
}

TEST(RunRelayTest, ASpaceWithoutAccountIsOffAndRefusesRequests) {
  SupervisorFixture f{8, supervisor::RuntimeSetup{run_body, TimeSource(), quick_timing()}};
  auto runtime = must(f.activate(f.new_space(), f.spec("main")));
  f.run_in_background();
  ASSERT_TRUE(eventually([&] { return state_of(runtime) == "off"; }));
  auto reply = make_reply<void>(f.io.get_executor());
  ASSERT_EQ(runtime->control.try_send(Control{Control::RosterRefresh{std::move(reply.reply)}}), ControlSend::Queued);
  std::promise<std::string> answered;
  reply.wait->async_receive([&](boost::system::error_code, std::optional<Result<void>> got) {
    answered.set_value(got && !got->ok() ? got->error().message : "no refusal");
  });
  auto text = answered.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get(), kNoAccountText);
}

}  // namespace
}  // namespace quorvel::sync::transport
