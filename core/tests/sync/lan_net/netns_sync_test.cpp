// Two space runtimes in network namespaces of their own (netns_fixture.h),
// each a child process with a real space file, a supervisor running the
// product's run loop on real time with short durations, and a LAN seat on
// 0.0.0.0:24618 without the loopback setting. The relay runs in the root
// namespace on the bridge's address with TLS and a certificate for that
// address (plain ws:// is for loopback only); the runtimes trust its test
// root through their setup's extra roots. Each child is this test program
// started again inside its namespace, with QUORVEL_NETNS_DEVICE naming its
// space file, the root and its dial round: the parent drives it with one
// command line at a time and reads one answer line; every wait in a child
// is for a condition, bounded only against a hang.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "clock/clock.h"
#include "db/open.h"
#include "notes/ideas.h"
#include "scenario_steps.h"
#include "spaces/data_dir.h"
#include "support/relay_process.h"
#include "support/test_space.h"
#include "sync/boot/battery.h"
#include "sync/lan_net/listener.h"
#include "sync/lan_net/netns_fixture.h"
#include "sync/supervisor/space_supervisor.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/session/run.h"
#include "sync/transport/session_fixture.h"
#include "sync_proto/device_action.h"

namespace quorvel::sync::lan_net::netns_sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvel::testing::must;
using quorvel::testing::TestSpace;
using testing::Child;
using testing::LanNetns;
using testing::RootLock;
using transport::testing::eventually;
using transport::testing::op_count;
using transport::testing::op_ids;
using transport::testing::SpaceRuntime;

// The session tests' short durations. The dialer's round keeps the
// product's 15 s unless a case asks for a shorter one, and the offline
// hello round its minute: the link comes from the dial round due at the
// runtime's start and the one the peer's online report kicks, and what
// converges within a test's wait was pushed, not asked for again.
transport::Timing lan_timing(std::chrono::milliseconds dial_round = transport::Timing{}.dial_round) {
  transport::Timing timing = transport::testing::quick_timing();
  timing.dial_round = dial_round;
  return timing;
}

std::string read_line(FILE* in) {
  std::string text;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
  return text;
}

std::string joined(const std::set<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
  return text;
}

std::set<std::string> split(const std::string& text) {
  std::set<std::string> ids;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find(',', from);
    if (to == std::string::npos) to = text.size();
    ids.insert(text.substr(from, to - from));
    from = to + 1;
  }
  return ids;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(const SpaceRuntime& runtime) {
  const transport::SyncStatus s = runtime->status_copy();
  return fmt::format("[{} ops, {}, {} LAN peers, error \"{}\", warning \"{}\"]", op_count(runtime), s.state,
                     s.lan_peers, s.error.value_or(""), s.lan_warning.value_or(""));
}

// One device's process: the runtime of `space`, then the parent's commands
// until "quit" or the end of its pipe.
//   lan N         waits for N LAN peers: "lan N"
//   online        waits for the server session: "online"
//   offline       waits for the session's end: "offline"
//   capture TEXT  captures an idea: "captured"
//   ids           "ids ID,ID,..." of every op held
//   holds IDS     waits to hold every one of IDS: "ids ..." as above, then
//                 " rows N" with the op log's row count
//   battery       the strict audit of the whole space: "sound" or its text
//   warning       "warning TEXT" with the status's LAN warning
//   refusals      "refusals N": the inbound connections the LAN listener
//                 refused so far (their admission token spent)
//   refused N     waits for N such refusals in all: "refused N"
//   quit          stops the runtime: "stopped" or "still running"
// A wait that does not come true answers "no <command> <status>".
void device_body(const std::string& space_path, const std::string& root_pem, std::chrono::milliseconds dial_round,
                 FILE* out, FILE* in) {
  db::Connection conn = must(db::open(space_path));
  clock::Clock space_clock = must(clock::Clock::load(conn));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto lan = make_lan_admission(io.get_executor(), ListenerOptions{});
  supervisor::SpaceSupervisor supervisor(
      io.get_executor(), 8, lan,
      supervisor::RuntimeSetup{
          transport::run_body, transport::TimeSource(), lan_timing(dial_round), {}, {}, {root_pem}});
  supervisor::ActivateSpec spec;
  spec.id = "main";
  spec.db_path = space_path;
  spec.boot_dir = std::filesystem::path(space_path).parent_path() / ".boot";
  spec.serves_snapshots = true;
  quorvel::testing::must_ok(spaces::ensure_data_dir(spec.boot_dir));
  const SpaceRuntime runtime = must(supervisor.activate(std::move(spec), std::move(conn), std::move(space_clock)));
  std::thread runner([&io] { io.run(); });
  auto answer = [&](const std::string& text) { std::fprintf(out, "%s\n", text.c_str()); };
  auto wait_for = [&](const std::string& what, const std::function<bool()>& done, const std::string& reply) {
    answer(eventually(done, 30s) ? reply : "no " + what + " " + describe(runtime));
  };
  for (;;) {
    const std::string command = read_line(in);
    const std::string arg = command.substr(std::min(command.size(), command.find(' ') + 1));
    if (command.rfind("lan ", 0) == 0) {
      const size_t peers = std::stoul(arg);
      wait_for(command, [&] { return runtime->status_copy().lan_peers == peers; }, command);
    } else if (command == "online") {
      wait_for(command, [&] { return runtime->status_copy().state == "online"; }, command);
    } else if (command == "offline") {
      wait_for(command, [&] { return runtime->status_copy().state != "online"; }, command);
    } else if (command.rfind("capture ", 0) == 0) {
      std::lock_guard db(runtime->db->mutex);
      std::lock_guard clock(runtime->clock->mutex);
      const Result<std::string> captured = notes::capture(runtime->db->value, runtime->clock->value, arg);
      answer(captured ? std::string("captured") : captured.error().message);
    } else if (command == "ids") {
      answer("ids " + joined(op_ids(runtime)));
    } else if (command.rfind("holds ", 0) == 0) {
      const std::set<std::string> wanted = split(arg);
      const bool held = eventually(
          [&] {
            const std::set<std::string> ids = op_ids(runtime);
            return std::includes(ids.begin(), ids.end(), wanted.begin(), wanted.end());
          },
          30s);
      answer(held ? fmt::format("ids {} rows {}", joined(op_ids(runtime)), op_count(runtime))
                  : "no holds " + describe(runtime));
    } else if (command == "warning") {
      answer("warning " + runtime->status_copy().lan_warning.value_or(""));
    } else if (command == "refusals") {
      answer(fmt::format("refusals {}", lan->counts_for_tests().refused));
    } else if (command.rfind("refused ", 0) == 0) {
      const uint64_t refused = std::stoull(arg);
      wait_for(command, [&] { return lan->counts_for_tests().refused >= refused; }, command);
    } else if (command == "battery") {
      std::lock_guard db(runtime->db->mutex);
      const Status audited = boot::strict_battery(runtime->db->value);
      answer(audited.ok() ? "sound" : audited.error().message);
    } else {
      // "quit", or the parent is gone.
      const bool stopped = transport::testing::stops_within(runtime, 20s);
      work.reset();
      io.stop();
      runner.join();
      answer(stopped ? "stopped" : "still running");
      // The listener and the supervisor's tables are left to the process's
      // end: nothing of theirs is written after the runtime stopped.
      std::fflush(out);
      _exit(0);
    }
  }
}

// The device process's role: "<space file>\t<PEM file of the root>\t<dial
// round in milliseconds>".
constexpr const char* kDeviceVariable = "QUORVEL_NETNS_DEVICE";

// In a device process: runs its device and ends the process.
void run_device_if_asked() {
  const char* role = std::getenv(kDeviceVariable);
  if (role == nullptr) return;
  const std::string text = role;
  const size_t tab = text.find('\t');
  const size_t second = tab == std::string::npos ? tab : text.find('\t', tab + 1);
  auto [in, out] = Child::exec_pipes();
  if (second == std::string::npos || !in || !out) _exit(2);
  try {
    const std::chrono::milliseconds dial_round(std::stoll(text.substr(second + 1)));
    device_body(text.substr(0, tab), file_text(text.substr(tab + 1, second - tab - 1)), dial_round, out, in);
  } catch (const std::exception& e) {
    std::fprintf(out, "error %s\n", e.what());
  }
  std::fflush(out);
  _exit(0);
}

// A port nobody listens on at the root side's address, for a relay that
// keeps it across its restart.
uint16_t free_port(const std::string& address) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), 0));
  return probe.local_endpoint().port();
}

// Two spaces of one account registered with the relay, each a runtime in
// its namespace.
struct TwoRuntimes {
  RootLock lock;
  LanNetns net;
  relay::testing::TempDir certs;
  relay::testing::TestCertificate cert;
  std::unique_ptr<relay::testing::RelayProcess> relay;
  // The account's first device and its admin, which is neither runtime.
  relay::testing::TestDevice admin;
  TestSpace spaces[2];
  std::string device_ids[2];
  std::unique_ptr<Child> children[2];

  // Empty when it stands; else why the case skips or fails.
  std::string skip;

  // `dial_round`: the runtimes' dial round.
  explicit TwoRuntimes(std::chrono::milliseconds dial_round = lan_timing().dial_round) {
    if (!net.why_not.empty() || !net.device("a", {"10.53.0.1/24"}) || !net.device("b", {"10.53.0.2/24"}) ||
        !net.root_link()) {
      skip = net.why_not;
      return;
    }
    const std::string address = LanNetns::kRootAddress;
    cert = relay::testing::make_test_certificate(certs.path(), "relay", "IP:" + address);
    relay::testing::RelayOptions options;
    options.listen = fmt::format("{}:{}", address, free_port(address));
    options.tls = cert;
    relay = relay::testing::RelayProcess::start(options);
    if (!relay) return;

    std::array<unsigned char, 32> k_acc{};
    randombytes_buf(k_acc.data(), k_acc.size());
    admin = relay::testing::make_device(relay::testing::new_ulid());
    relay::testing::Online opener = relay::testing::create_account(relay->url(), cert.cert_pem, admin);
    for (size_t d = 0; d < 2; ++d) {
      TestSpace& space = spaces[d];
      relay::testing::TestDevice device;
      device.account = admin.account;
      device.device = *must(transport::meta_get(space.conn, "device_id"));
      device_ids[d] = device.device;
      randombytes_buf(device.seed.data(), device.seed.size());
      device.pubkey = transport::pubkey_of(device.seed);
      relay::testing::add_device(relay->url(), opener, cert.cert_pem, device);
      quorvel::testing::must_ok(
          transport::save_config(space.conn, admin.account, k_acc, device.seed, relay->url(), true));
    }
    opener.client.reset();

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
    for (size_t d = 0; d < 2; ++d) {
      // The space is the device's from here on.
      spaces[d].conn = db::Connection{};
      children[d] = std::make_unique<Child>(
          net.ns(d == 0 ? "a" : "b"), std::vector<std::string>{filter},
          std::vector<std::string>{fmt::format("{}={}\t{}\t{}", kDeviceVariable, spaces[d].path, cert.cert_pem,
                                               dial_round.count())});
    }
  }

  ~TwoRuntimes() {
    for (auto& child : children) {
      if (child) child->say("quit");
    }
    for (auto& child : children) {
      if (child) {
        EXPECT_EQ(child->line(), "stopped");
      }
    }
  }

  // The admin removes device d from the account through the relay; true
  // once the relay confirmed it. What else reaches the admin meanwhile
  // (the runtimes' Hellos to every device, the new roster, presence) is
  // passed over.
  bool remove_device(size_t d) {
    relay::testing::Online online = relay::testing::sign_in(relay->url(), admin, cert.cert_pem);
    if (!online.client) return false;
    online->send(relay::testing::device_admin(admin, online->nonce(), device_ids[d], sync_proto::DeviceAction::Remove));
    for (;;) {
      const relay::testing::Received got = online->recv();
      const auto* msg = std::get_if<sync_proto::ServerMsg>(&got);
      if (msg == nullptr) {
        ADD_FAILURE() << "the removal got no answer: " << relay::testing::describe(got);
        return false;
      }
      if (const auto* done = std::get_if<sync_proto::ServerMsg::DeviceAdminOk>(&msg->kind)) {
        return done->target == device_ids[d];
      }
      if (std::holds_alternative<sync_proto::ServerMsg::Err>(msg->kind)) {
        ADD_FAILURE() << "the removal was refused: " << relay::testing::describe(got);
        return false;
      }
    }
  }

  // Says `command` to both and gives their answers.
  std::array<std::string, 2> both(const std::string& command) {
    for (auto& child : children) child->say(command);
    return {children[0]->line(), children[1]->line()};
  }

  // Every op either holds.
  std::set<std::string> all_ids() {
    std::set<std::string> all;
    for (const std::string& answer : both("ids")) {
      const std::set<std::string> ids = split(answer.substr(std::min(answer.size(), size_t{4})));
      all.insert(ids.begin(), ids.end());
    }
    return all;
  }

  // Both come to hold every op either holds, once each.
  void expect_converged() {
    const std::set<std::string> all = all_ids();
    const std::string expected = fmt::format("ids {} rows {}", joined(all), all.size());
    for (const std::string& answer : both("holds " + joined(all))) EXPECT_EQ(answer, expected);
  }
};

TEST(LanNamespacesSync, TwoRuntimesLinkThroughTheRelayAndConvergeOverLanAloneWhileItIsGone) {
  run_device_if_asked();
  TwoRuntimes two;
  if (!two.skip.empty()) GTEST_SKIP() << two.skip;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.children[0] && two.children[1]);

  // The advertisements went through the relay's Hellos; the link is direct.
  EXPECT_EQ(two.both("online"), (std::array<std::string, 2>{"online", "online"}));
  ASSERT_EQ(two.both("lan 1"), (std::array<std::string, 2>{"lan 1", "lan 1"}));

  two.relay->kill();
  EXPECT_EQ(two.both("offline"), (std::array<std::string, 2>{"offline", "offline"}));
  for (int i = 0; i < 3; ++i) {
    for (size_t d = 0; d < 2; ++d) {
      two.children[d]->say(fmt::format("capture without the relay {} from {}", i, d));
      EXPECT_EQ(two.children[d]->line(), "captured");
    }
  }
  EXPECT_EQ(two.both("lan 1"), (std::array<std::string, 2>{"lan 1", "lan 1"})) << "the link outlived the relay";
  two.expect_converged();

  // Back with the relay: the Hellos there ask for nothing already held, and
  // what is written now arrives once however it goes.
  ASSERT_TRUE(two.relay->start_again());
  EXPECT_EQ(two.both("online"), (std::array<std::string, 2>{"online", "online"}));
  for (size_t d = 0; d < 2; ++d) {
    two.children[d]->say(fmt::format("capture with the relay back from {}", d));
    EXPECT_EQ(two.children[d]->line(), "captured");
  }
  two.expect_converged();
  EXPECT_EQ(two.both("battery"), (std::array<std::string, 2>{"sound", "sound"}));
}

// A device taken off the account's roster loses its LAN link at once, and
// the roster its peer kept from the relay keeps it off LAN once the relay
// is gone. Of two devices that both listen only the one with the smaller
// id dials: that one is removed, so that its dials, one a second unless
// its back-off holds them, are what the other's listener must refuse.
TEST(LanNamespacesSync, ADeviceDroppedFromTheRosterLosesItsLinkAndStaysOffLanWhileTheRelayIsGone) {
  run_device_if_asked();
  TwoRuntimes two(1s);
  if (!two.skip.empty()) GTEST_SKIP() << two.skip;
  ASSERT_TRUE(two.relay);
  ASSERT_TRUE(two.children[0] && two.children[1]);
  EXPECT_EQ(two.both("online"), (std::array<std::string, 2>{"online", "online"}));
  ASSERT_EQ(two.both("lan 1"), (std::array<std::string, 2>{"lan 1", "lan 1"}));

  const size_t b = two.device_ids[0] < two.device_ids[1] ? 0 : 1;
  Child& kept = *two.children[1 - b];
  auto ask = [](Child& child, const std::string& command) {
    child.say(command);
    return child.line();
  };
  auto ids_of = [&](Child& child) {
    const std::string answer = ask(child, "ids");
    return split(answer.substr(std::min(answer.size(), size_t{4})));
  };

  ASSERT_TRUE(two.remove_device(b));
  EXPECT_EQ(two.both("lan 0"), (std::array<std::string, 2>{"lan 0", "lan 0"}));
  const std::string gone = fmt::format("与 {} 的局域网直连已断:它已不在本账户的设备名单里", two.device_ids[b]);
  EXPECT_EQ(ask(kept, "warning"), "warning " + gone);
  // The link just went, so no back-off holds the next dial round's try.
  EXPECT_EQ(ask(kept, "refused 1"), "refused 1") << "the removed device dials again and is refused";

  two.relay->kill();
  EXPECT_EQ(two.both("offline"), (std::array<std::string, 2>{"offline", "offline"}));
  std::set<std::string> written[2];
  for (size_t d = 0; d < 2; ++d) {
    Child& child = *two.children[d];
    const std::set<std::string> before = ids_of(child);
    EXPECT_EQ(ask(child, fmt::format("capture without the relay from {}", d)), "captured");
    const std::set<std::string> after = ids_of(child);
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(written[d], written[d].end()));
    EXPECT_FALSE(written[d].empty());
  }
  // The removed device's next try, once its back-off ran out, meets the
  // roster the other kept.
  const std::string refusals = ask(kept, "refusals");
  ASSERT_EQ(refusals.rfind("refusals ", 0), 0u) << refusals;
  const std::string next = fmt::format("refused {}", std::stoull(refusals.substr(9)) + 1);
  EXPECT_EQ(ask(kept, next), next) << "no dial tried after the relay went";
  EXPECT_EQ(two.both("lan 0"), (std::array<std::string, 2>{"lan 0", "lan 0"}));
  for (size_t d = 0; d < 2; ++d) {
    const std::set<std::string> other = ids_of(*two.children[1 - d]);
    for (const std::string& id : written[d]) EXPECT_FALSE(other.contains(id)) << id << " crossed from " << d;
  }
  EXPECT_EQ(two.both("battery"), (std::array<std::string, 2>{"sound", "sound"}));
}

}  // namespace
}  // namespace quorvel::sync::lan_net::netns_sync
