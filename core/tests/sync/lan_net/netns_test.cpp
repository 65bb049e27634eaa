// Devices in network namespaces of their own, joined by veth pairs to a
// bridge in a hub namespace on 10.53.0.0/24 (netns_fixture.h): each device
// is a child process inside its namespace with a real space file, its seat registered on
// 0.0.0.0:24618 without the loopback setting, and its dial rounds driven by
// the test. The namespaces are removed at the end, and at the next start
// after a killed run (their names carry the pid of the run that made them).
// Without root or iproute2 the cases skip with the reason.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sync/lan_net/dial_task.h"
#include "sync/lan_net/lan_device.h"
#include "sync/lan_net/netns_fixture.h"
#include "sync/lan_net/listener.h"

namespace quorvel::sync::lan_net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Child;
using testing::LanDevice;
using testing::LanNetns;

// The parent's next command; the device's run time keeps running meanwhile
// (its listener accepts while the device waits). Commands come one at a
// time, each after the answer to the one before.
std::string next_command(asio::io_context& io, FILE* in) {
  for (;;) {
    pollfd ready{fileno(in), POLLIN, 0};
    if (poll(&ready, 1, 0) > 0) {
      char buffer[256];
      return std::fgets(buffer, sizeof buffer, in) ? std::string(buffer) : std::string();
    }
    io.run_for(2ms);
  }
}

uint64_t wall_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string hex(const std::array<uint8_t, 32>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Runs `io` until `done` holds or a generous real bound passes.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.run_for(2ms);
  }
  return true;
}

RoundArgs round_args(const LanDevice& d, bool listening) {
  RoundArgs args;
  args.account_id = std::string(testing::kLanAccount);
  args.device_id = d.device_id;
  args.k_acc = testing::bytes32(d.k_acc);
  args.device_key = testing::bytes32(d.device_key);
  args.space_db = d.db;
  args.gate = d.gate;
  args.listening = listening;
  args.lan_seat = true;
  args.linked = [](std::string_view) { return false; };
  return args;
}

// One device's process: listens on 0.0.0.0:24618, runs one dial round on
// command and reports what reached its queue.
void device_body(LanDevice& self, const LanDevice& peer, FILE* out, FILE* in) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto vt = std::make_shared<transport::VirtualTime>();
  transport::TimeSource time(vt);
  ListenerOptions options;
  options.time = time;
  auto admission = make_lan_admission(io.get_executor(), options);
  auto port = admission->register_seat(self.seat("main"));
  if (!port) {
    std::fprintf(out, "error %s\n", port.error().message.c_str());
    return;
  }
  DialerEnv env = real_dialer_env(dial_task_spawn(io.get_executor(), DialOptions{time}));
  env.now = [time] { return time.now(); };
  Dialer dialer(self.queue, env);
  std::fprintf(out, "ready %u\n", static_cast<unsigned>(*port));
  for (;;) {
    const std::string command = next_command(io, in);
    if (command.rfind("round", 0) == 0) {
      auto done = dialer.round(round_args(self, true));
      std::fprintf(out, "dials %zu backoff %zu%s\n", dialer.inflight().size(), dialer.backoff().size(),
                   done.ok() ? "" : (" error " + done.error().message).c_str());
    } else if (command.rfind("link", 0) == 0) {
      if (!run_until(io, [&] { return self.queue->size() == 1; })) {
        std::fputs("no link\n", out);
        continue;
      }
      auto link = self.queue->try_take();
      dialer.on_link_up(link->peer_device_id);
      std::fprintf(out, "link %s from %s backoff %zu\n", hex(link->link_id).c_str(),
                   link->peer_device_id == peer.device_id ? "peer" : "stranger", dialer.backoff().size());
    } else if (command.rfind("counts", 0) == 0) {
      io.poll();
      const auto c = admission->counts_for_tests();
      std::fprintf(out, "admitted %llu inflight %zu tokens %.1f\n", static_cast<unsigned long long>(c.admitted),
                   c.inflight, c.tokens);
    } else {
      return;
    }
  }
}

TEST(LanNamespaces, TwoDevicesLinkThroughOneDial) {
  LanNetns net;
  if (!net.why_not.empty() || !net.device("a", {"10.53.0.1/24"}) || !net.device("b", {"10.53.0.2/24"})) {
    GTEST_SKIP() << net.why_not;
  }
  auto first = std::make_unique<LanDevice>(0x10);
  auto second = std::make_unique<LanDevice>(0x30);
  // A is the device with the smaller id: of two listeners only it dials.
  if (second->device_id < first->device_id) std::swap(first, second);
  LanDevice& a = *first;
  LanDevice& b = *second;
  a.learn(b, 24618, {"10.53.0.2"}, wall_now());
  b.learn(a, 24618, {"10.53.0.1"}, wall_now());

  Child on_b(net.ns("b"), [&](FILE* out, FILE* in) { device_body(b, a, out, in); });
  ASSERT_EQ(on_b.line(), "ready 24618");
  Child on_a(net.ns("a"), [&](FILE* out, FILE* in) { device_body(a, b, out, in); });
  ASSERT_EQ(on_a.line(), "ready 24618");

  on_b.say("round");
  EXPECT_EQ(on_b.line(), "dials 0 backoff 0") << "B's id sorts after A's";
  on_a.say("round");
  EXPECT_EQ(on_a.line(), "dials 1 backoff 1");
  on_a.say("link");
  on_b.say("link");
  const std::string on_a_link = on_a.line();
  const std::string on_b_link = on_b.line();
  ASSERT_EQ(on_a_link.substr(0, 5), "link ") << on_a_link;
  ASSERT_EQ(on_b_link.substr(0, 5), "link ") << on_b_link;
  EXPECT_EQ(on_a_link, on_b_link) << "one link id; each from its peer; A's back-off gone after on_link_up";
  EXPECT_EQ(on_a_link.substr(on_a_link.size() - 19), "from peer backoff 0");
  on_a.say("quit");
  on_b.say("quit");
}

TEST(LanNamespaces, PublicAndForeignSubnetAddressesAreClosedUnread) {
  LanNetns net;
  if (!net.why_not.empty() || !net.device("b", {"10.53.0.2/24", "203.0.113.2/24"}) ||
      !net.device("c", {"10.54.0.3/24", "203.0.113.3/24"}) ||
      !net.run("ip -n " + net.ns("c") + " route add 10.53.0.0/24 dev eth0") ||
      !net.run("ip -n " + net.ns("b") + " route add 10.54.0.0/24 dev eth0")) {
    GTEST_SKIP() << net.why_not;
  }
  LanDevice a(0x10), b(0x30);
  Child on_b(net.ns("b"), [&](FILE* out, FILE* in) { device_body(b, a, out, in); });
  ASSERT_EQ(on_b.line(), "ready 24618");
  Child on_c(net.ns("c"), [&](FILE* out, FILE*) {
    for (const char* target : {"203.0.113.2", "10.53.0.2"}) {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code error;
      socket.connect(tcp::endpoint(asio::ip::make_address_v4(target), 24618), error);
      if (error) {
        std::fprintf(out, "%s connect %s\n", target, error.message().c_str());
        continue;
      }
      const std::vector<uint8_t> bytes(64, 0);
      asio::write(socket, asio::buffer(bytes), error);
      char buffer[16];
      const size_t n = socket.read_some(asio::buffer(buffer), error);
      const bool closed = error == asio::error::connection_reset || error == asio::error::eof;
      std::fprintf(out, "%s got %zu %s\n", target, n, closed ? "closed" : error.message().c_str());
    }
  });
  // Closed without an answer (a reset when the bytes had arrived before the
  // close, else an end of stream), and before admission, which comes
  // before any read.
  EXPECT_EQ(on_c.line(), "203.0.113.2 got 0 closed");
  EXPECT_EQ(on_c.line(), "10.53.0.2 got 0 closed");
  on_b.say("counts");
  EXPECT_EQ(on_b.line(), "admitted 0 inflight 0 tokens 10.0") << "neither reached the admission";
  on_b.say("quit");
}

}  // namespace
}  // namespace quorvel::sync::lan_net
