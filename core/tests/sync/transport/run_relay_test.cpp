// Space runtimes syncing through the real relay: each space file has its
// own device id and key, registered with the relay, and its own supervisor
// runtime on real time with a shortened tick. The devices store the address
// of a loopback proxy in front of the relay, so that a relay started again
// on a new port is reached at the same address, and a test can cut or
// stall the connections.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include <sodium.h>

#include "comments/comments.h"
#include "images/images.h"
#include "notes/filing.h"
#include "notes/ideas.h"
#include "spaces/data_dir.h"
#include "support/three_devices.h"
#include "scenario_steps.h"
#include "session_fixture.h"
#include "support/loopback_proxy.h"
#include "support/relay_process.h"
#include "sync/boot/battery.h"
#include "sync/boot/snapshot_file.h"
#include "sync/supervisor/supervisor_fixture.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/control.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/common/peer_ads.h"
#include "sync/transport/common/roster_sched.h"
#include "sync/transport/session/run.h"
#include "sync/transport/common/server_texts.h"
#include "sync_proto/signed_payloads.h"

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
  std::filesystem::path boot_dir;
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
  std::deque<quorvel::testing::TempDir> boot_dirs;
  SupervisorFixture f;
  std::array<unsigned char, 32> k_acc{};
  relay::testing::TestDevice admin;
  std::vector<Device> devices;

  // With `first_space_admin` the first space founds the account and is its
  // admin (then no device can be registered later).
  explicit RelayDevices(size_t count, Timing timing = quick_timing(), bool first_space_admin = false)
      : f(8, supervisor::RuntimeSetup{run_body, TimeSource(), timing}) {
    if (!relay) return;
    randombytes_buf(k_acc.data(), k_acc.size());
    admin = relay::testing::make_device(relay::testing::new_ulid());
    {
      std::optional<relay::testing::Online> opener;
      if (!first_space_admin) opener = relay::testing::create_account(relay->url(), std::nullopt, admin);
      for (size_t d = 0; d < count; ++d) {
        auto& space = f.new_space();
        relay::testing::TestDevice device = space_device(space);
        if (!opener) {
          opener = relay::testing::create_account(relay->url(), std::nullopt, device);
        } else {
          relay::testing::add_device(relay->url(), *opener, std::nullopt, device);
        }
        opener->reads_rosters = false;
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

  // A device that does not found the space starts without bootstrapped_at:
  // it has to take the space from another device first.
  void start(quorvel::testing::TestSpace& space, const relay::testing::TestDevice& device, bool founding = true) {
    quorvel::testing::must_ok(save_config(space.conn, admin.account, k_acc, device.seed, proxy.url(), founding));
    const std::string id = devices.empty() ? "main" : relay::testing::new_ulid();
    supervisor::ActivateSpec spec = f.spec(id);
    // The space's own file and a snapshot directory of its own, as the
    // application sets them up: the initial sync copies and writes there.
    spec.db_path = space.path;
    spec.boot_dir = boot_dirs.emplace_back().path() / ".boot";
    quorvel::testing::must_ok(spaces::ensure_data_dir(spec.boot_dir));
    devices.push_back({device, must(f.activate(space, std::move(spec))), boot_dirs.back().path() / ".boot"});
  }

  // A new space registered now by the admin, while the others run, and
  // its runtime started.
  Device& register_later(bool founding = true) {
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
    start(space, device, founding);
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

  // Ideas of about `text_bytes` filed under topics, each with a comment
  // and, unless `image_bytes` is 0, an image of that many random bytes.
  void fill(size_t d, size_t ideas, size_t image_bytes, size_t text_bytes = 10) {
    auto& rt = devices[d].runtime;
    std::lock_guard db(rt->db->mutex);
    std::lock_guard clock(rt->clock->mutex);
    std::vector<unsigned char> bytes(image_bytes);
    for (size_t i = 0; i < ideas; ++i) {
      const std::string text = "idea " + std::to_string(i) + " " + std::string(text_bytes, 'x');
      const std::string id = must(notes::capture(rt->db->value, rt->clock->value, text));
      must(notes::file_to_topic(rt->db->value, rt->clock->value, id, std::nullopt,
                                "topic " + std::to_string(i % 3)));
      must(comments::add(rt->db->value, rt->clock->value, id, "a comment"));
      if (bytes.empty()) continue;
      randombytes_buf(bytes.data(), bytes.size());
      must(images::attach(rt->db->value, rt->clock->value, id, bytes, "image/png"));
    }
  }

  bool bootstrapped(size_t d) {
    auto& rt = devices[d].runtime;
    std::lock_guard lock(rt->db->mutex);
    auto at = meta_get(rt->db->value, "bootstrapped_at");
    return at.ok() && at->has_value();
  }

  quorvel::testing::Snapshot projection(size_t d) {
    auto& rt = devices[d].runtime;
    std::lock_guard lock(rt->db->mutex);
    return quorvel::testing::synced_projection(rt->db->value);
  }

  // Whether a file of `prefix` is in the device's ".boot" now.
  bool boot_file(size_t d, std::string_view prefix) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(devices[d].boot_dir, ec)) {
      if (entry.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  }

  // No snapshot file is left in any device's ".boot".
  bool boot_dirs_empty() {
    for (auto& device : devices) {
      if (!std::filesystem::is_empty(device.boot_dir)) return false;
    }
    return true;
  }

  // Each device's op count, state, LAN links and latest error and warning,
  // for a failure's message.
  std::string describe() {
    std::string text;
    for (auto& device : devices) {
      const SyncStatus s = device.runtime->status_copy();
      text += fmt::format("[{} ops, {}, {} LAN links, error \"{}\", warning \"{}\"] ", op_count(device.runtime),
                          s.state, s.lan_peers, s.error.value_or(""), s.lan_warning.value_or(""));
    }
    return text;
  }

  // Every image whose bytes the device holds, by id.
  std::map<std::string, std::vector<unsigned char>> image_bytes(size_t d) {
    auto& rt = devices[d].runtime;
    std::lock_guard lock(rt->db->mutex);
    db::Statement rows = must(rt->db->value.prepare("SELECT id, data FROM item_image"));
    std::map<std::string, std::vector<unsigned char>> images;
    while (must(rows.step())) images[rows.column_text(0)] = rows.column_blob(1);
    return images;
  }

  int64_t image_count(size_t d) {
    auto& rt = devices[d].runtime;
    std::lock_guard lock(rt->db->mutex);
    return must(rt->db->value.query_int("SELECT COUNT(*) FROM item_image")).value_or(0);
  }

  // Whether device `d` comes to hold `count` images while they keep
  // arriving: no new one for `quiet` is a stall. Counting is cheap, so the
  // wait does not hold the database from the runtime storing them.
  bool images_arrive(size_t d, int64_t count, std::chrono::milliseconds quiet = 20s) {
    int64_t seen = -1;
    auto stall_at = std::chrono::steady_clock::now() + quiet;
    for (;;) {
      const int64_t held = image_count(d);
      if (held >= count) return true;
      const auto now = std::chrono::steady_clock::now();
      if (held != seen) {
        seen = held;
        stall_at = now + quiet;
      } else if (now > stall_at) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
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
  for (Device& device : two.devices) {
    ASSERT_TRUE(eventually([&] { return state_of(device.runtime) == "offline"; }));
    EXPECT_NE(error_of(device.runtime), "") << "a lost relay is shown";
  }
  two.capture(0, "while away");
  two.capture(1, "also while away");
  // The relay comes back on a new port behind the same address: the
  // devices redial on their own, without a configuration change, and the
  // error of the lost connection goes with it.
  ASSERT_TRUE(two.relay->start_again());
  two.proxy.retarget(quorvel::testing::port_of(two.relay->url()));
  EXPECT_TRUE(eventually([&] { return two.all_online(); }));
  for (Device& device : two.devices) EXPECT_EQ(device.runtime->status_copy().error, std::nullopt);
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

// Images added while both devices are online travel as pulls, chunk by
// chunk through the relay's data window; every one has to arrive whole,
// small ones of one chunk and larger ones of several.
//
// A pull that gets no chunk for two ticks fails, and the image is wanted
// again from every device. With the quick 200 ms tick a loaded machine
// under the sanitizers can never finish one: the BlobPull waits behind the
// BlobWants of every tick's want batch (each answered by a BlobHave) for
// longer than two ticks, each failure adds wants, and no image arrives.
// Pulls start on the BlobHaves, not on ticks, so a longer tick slows
// nothing here.
TEST(RunRelayTest, ImagesAddedWhileBothAreOnlineArriveWithAllTheirBytes) {
  Timing timing = quick_timing();
  timing.tick = 2'000ms;
  RelayDevices two(2, timing);
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(eventually([&] { return two.all_online(); }));
  two.fill(0, 24, 10 * 1024);
  two.fill(0, 4, 256 * 1024 + 1);
  const auto sent = two.image_bytes(0);
  ASSERT_EQ(sent.size(), 28u);
  // On a loaded machine under the sanitizers the 28 take their time; what
  // must not happen is a stall.
  EXPECT_TRUE(two.images_arrive(1, static_cast<int64_t>(sent.size())))
      << two.image_count(1) << " of " << sent.size() << " images arrived; " << two.describe();
  EXPECT_TRUE(two.image_bytes(1) == sent);
  two.expect_sound();
}

TEST(RunRelayTest, TheAdminDevicesRosterRequests) {
  RelayDevices two(2, quick_timing(), /*first_space_admin=*/true);
  ASSERT_TRUE(two.relay);
  const auto& admin = two.devices[0].runtime;
  const auto ex = two.f.io.get_executor();
  ASSERT_TRUE(eventually([&] { return roster_size(admin) == 2; }));

  // Answered by the relay's Roster, well within the page's 8 s.
  EXPECT_EQ(refresh(admin, ex), "ok");
  std::string lower = two.devices[1].device.device;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(administer(admin, ex, lower, sync_proto::DeviceAction::Remove), "设备编号形态不合法");
  // The admin's runtime opens a pairing slot and shows its code.
  const std::string code =
      ask<std::string>(admin, ex, [](Reply<std::string> r) { return Control{Control::PairStart{std::move(r)}}; });
  EXPECT_EQ(code, "ok");
  EXPECT_EQ(roster_size(admin), 2);
  EXPECT_EQ(state_of(admin), "online");
}

TEST(RunRelayTest, ADeviceRemovedByTheAdminIsCutOffAndRefusedAtItsNextConnect) {
  RelayDevices two(2, quick_timing(), /*first_space_admin=*/true);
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
  // Not answered twice: the same request now finds no such device. A Send
  // of the admin's to the removed device still on its way (the Hellos that
  // carry LAN advertisements, right after it came online) is refused
  // "unknown_device", and the admin reconnects, as it does for any such
  // refusal: the request is asked again while the admin is not connected
  // or its new session has no roster yet.
  std::string again;
  EXPECT_TRUE(eventually([&] {
    again = administer(admin, ex, two.devices[1].device.device, sync_proto::DeviceAction::Remove);
    return again != "未连接服务器(重连中)" && again != kConnectingText && again != roster::kNotCapableText;
  })) << again;
  EXPECT_EQ(again, human_err("unknown_device", "The account has no such device."));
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

// The Hellos each session sends through the relay carry the device's LAN
// advertisement, and each device stores the other's under the owner the
// run loop reconciled.
TEST(RunRelayTest, EachDeviceStoresTheOthersLanAdvertisementFromItsRelayHellos) {
  RelayDevices two(2);
  ASSERT_TRUE(two.relay);
  auto stored = [&](size_t d, size_t of) -> std::optional<lan::LanPeerAd> {
    auto& rt = two.devices[d].runtime;
    std::lock_guard lock(rt->db->mutex);
    Result<std::optional<lan::LanPeerAd>> ad = read_peer_ad(rt->db->value, two.devices[of].device.device);
    return ad.ok() ? *ad : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return stored(0, 1) && stored(1, 0); }));
  for (size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    const relay::testing::TestDevice& device = two.devices[d].device;
    const lan::LanPeerAd ad = *stored(1 - d, d);
    EXPECT_EQ(ad.pubkey, std::vector<uint8_t>(device.pubkey.begin(), device.pubkey.end()));
    EXPECT_FALSE(ad.key_conflict);
    EXPECT_GE(ad.ad_seq, 1u);
    auto& rt = two.devices[1 - d].runtime;
    std::lock_guard lock(rt->db->mutex);
    EXPECT_EQ(must(meta_get(rt->db->value, "lan_ad_owner")),
              two.admin.account + "/" + two.devices[1 - d].device.device);
  }
  EXPECT_EQ(two.devices[0].runtime->status_copy().lan_warning, std::nullopt);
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

// A runtime with an engine takes its LAN seat on its first dial round,
// which comes at once, server or not; it gives the seat back when it stops.
TEST(RunRelayTest, ARuntimeTakesItsLanSeatAtOnceAndGivesItBackWhenItStops) {
  SupervisorFixture f{8, supervisor::RuntimeSetup{run_body, TimeSource(), quick_timing()}};
  auto& space = f.new_space();
  std::array<unsigned char, 32> key{};
  quorvel::testing::must_ok(save_config(space.conn, relay::testing::new_ulid(), key, key, "ws://127.0.0.1:9/ws", true));
  auto runtime = must(f.activate(space, f.spec("main")));
  f.run_in_background();
  EXPECT_TRUE(eventually([&] { return f.lan->counts_for_tests().seats == 1; }));
  runtime->shutdown->request();
  EXPECT_TRUE(eventually([&] { return f.lan->counts_for_tests().seats == 0; }));
}

}  // namespace
}  // namespace quorvel::sync::transport

namespace quorvel::sync::transport {
namespace {

// A device joined without the space's data takes it from a device that has
// it, shows it without a restart, and from then on syncs both ways.
TEST(RunRelayInitialSyncTest, ANewDeviceImportsTheSpaceAndThenSyncsBothWays) {
  RelayDevices devices(1);
  ASSERT_TRUE(devices.relay);
  // A few MiB: images of 256 KiB.
  devices.fill(0, 12, 256 * 1024);
  ASSERT_TRUE(eventually([&] { return devices.all_online(); }));

  devices.register_later(/*founding=*/false);
  // From the first chunk on the joiner's disk to the committed import.
  EXPECT_TRUE(eventually([&] { return devices.boot_file(1, boot::kReceivePrefix) || devices.bootstrapped(1); }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return devices.bootstrapped(1) && state_of(devices.devices[1].runtime) == "online"; }))
      << state_of(devices.devices[1].runtime) << " " << error_of(devices.devices[1].runtime);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double mib = 0;
  {
    std::lock_guard lock(devices.devices[1].runtime->db->mutex);
    auto& conn = devices.devices[1].runtime->db->value;
    mib = static_cast<double>(*must(conn.query_int("PRAGMA page_count")) * *must(conn.query_int("PRAGMA page_size"))) /
          (1 << 20);
  }
  std::printf("initial sync of a %.1f MiB space through the loopback relay: %.2f s, %.1f MiB/s\n", mib, seconds,
              mib / seconds);
  EXPECT_TRUE(devices.projection(1) == devices.projection(0));
  EXPECT_TRUE(eventually([&] { return devices.boot_dirs_empty(); }));
  devices.expect_sound();

  devices.capture(1, "from the new device");
  devices.capture(0, "from the first");
  EXPECT_TRUE(eventually([&] { return devices.converged(12 * 4 + 2); })) << devices.counts();
  EXPECT_TRUE(devices.projection(1) == devices.projection(0));
}

}  // namespace
}  // namespace quorvel::sync::transport

namespace quorvel::sync::transport {
namespace {

Timing boot_timing() {
  Timing timing = quick_timing();
  timing.boot_watchdog = 2'000ms;
  return timing;
}

// The connections are cut while the snapshot is on its way: the joiner
// asks again after reconnecting and ends with one import, nothing left over.
TEST(RunRelayInitialSyncTest, ACutMidSnapshotEndsWithOneImportAndNoFileLeftOver) {
  RelayDevices devices(1, boot_timing());
  ASSERT_TRUE(devices.relay);
  devices.fill(0, 24, 256 * 1024);
  ASSERT_TRUE(eventually([&] { return devices.all_online(); }));
  devices.register_later(/*founding=*/false);
  ASSERT_TRUE(eventually([&] { return devices.boot_file(1, boot::kReceivePrefix); }, 20s));
  devices.proxy.cut();
  EXPECT_TRUE(eventually([&] { return devices.bootstrapped(1) && devices.all_online(); }))
      << state_of(devices.devices[1].runtime) << " " << error_of(devices.devices[1].runtime);
  EXPECT_TRUE(devices.projection(1) == devices.projection(0));
  EXPECT_TRUE(eventually([&] { return devices.converged(24 * 4); })) << devices.counts();
  EXPECT_TRUE(eventually([&] { return devices.boot_dirs_empty(); }));
  devices.expect_sound();
}

// The serving device stops mid-stream: the joiner takes the space from the
// other one.
TEST(RunRelayInitialSyncTest, ASourceStoppedMidStreamIsReplacedByTheNextDevice) {
  RelayDevices devices(2, boot_timing());
  ASSERT_TRUE(devices.relay);
  // No images: the second device has to hold the whole space to serve it.
  devices.fill(0, 150, 0, 8'000);
  ASSERT_TRUE(eventually([&] { return devices.all_online() && devices.converged(150 * 3); })) << devices.counts();
  ASSERT_TRUE(eventually([&] { return devices.projection(1) == devices.projection(0); }));
  devices.register_later(/*founding=*/false);
  ASSERT_TRUE(eventually([&] { return devices.boot_file(2, boot::kReceivePrefix); }, 20s));
  const size_t serving = devices.boot_file(0, boot::kSnapshotPrefix) ? 0 : 1;
  const size_t other = 1 - serving;
  ASSERT_TRUE(stops_within(devices.devices[serving].runtime, 10s));
  EXPECT_TRUE(eventually([&] { return devices.bootstrapped(2) && state_of(devices.devices[2].runtime) == "online"; }))
      << state_of(devices.devices[2].runtime) << " " << error_of(devices.devices[2].runtime);
  EXPECT_TRUE(devices.projection(2) == devices.projection(other));
  EXPECT_TRUE(eventually([&] { return devices.boot_dirs_empty(); }));
}

}  // namespace
}  // namespace quorvel::sync::transport
