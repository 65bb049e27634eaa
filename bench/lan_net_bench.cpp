// The LAN listener and link over real sockets on loopback (the test
// setting; the figures on a veth are the same order), each beside its floor:
// - 1,000 Frames of 256 KiB through write_wire and read_wire on one link
//   beside the same bytes over raw TCP on the same path (goal: at least
//   0.5x the raw rate);
// - a whole dial (connect, Intro, Accept, Confirm, hand-over on both sides)
//   beside one TCP connect and a one-byte round trip;
// - admission decisions per second under a flood: admit_conn with 8 in
//   flight, so most are refusals, and an admitted one released at once.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench_space.h"
#include "sync/lan_net/dial_task.h"
#include "sync/lan_net/lan_stream.h"
#include "sync/lan_net/listener.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/device_pubkey.h"
#include "sync/transport/common/peer_ads.h"

// A named namespace: the unity build puts this file beside others.
namespace lan_net_bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quorvel;
using namespace quorvel::sync;
using quorvel::bench_support::must;

constexpr std::string_view kAccount = "01J8ACCOUNT000000000000000";

lan::Bytes32 key_of(uint8_t first) {
  lan::Bytes32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

struct Device {
  bench_support::BenchSpace space;
  spaces::SharedConnection db;
  lan::Bytes32 k_acc = key_of(1);
  lan::Bytes32 device_key;
  std::string device_id;
  transport::AdoptSender queue = std::make_shared<transport::AdoptQueue>();

  Device(const char* name, uint8_t key) : space(name), device_key(key_of(key)) {
    must(transport::save_config(space.conn, kAccount, k_acc, device_key, "ws://relay", false));
    device_id = must(transport::load_config(space.conn))->device_id;
    db = std::make_shared<spaces::Locked<db::Connection>>(std::move(space.conn));
  }
  lan::Bytes32 pubkey() const { return transport::pubkey_of(device_key); }
  void learn(const Device& peer) {
    lan::LanPeerAd ad;
    const auto key = peer.pubkey();
    ad.pubkey.assign(key.begin(), key.end());
    ad.ad_seq = 1;
    ad.listen = lan::LanListen{1, {"10.0.0.1"}};
    std::lock_guard lock(db->mutex);
    must(transport::write_peer_ad(db->value, peer.device_id, ad));
  }
  lan_net::SeatRequest seat() const {
    lan_net::SeatRequest r;
    r.space_id = "main";
    r.account_id = std::string(kAccount);
    r.device_id = device_id;
    r.space_db = db;
    r.active_view = std::make_shared<transport::LanActiveView>();
    r.gate = lan::make_shared_roster_gate();
    r.adopt_tx = queue;
    r.generation = 1;
    r.k_acc = k_acc;
    r.device_key = device_key;
    return r;
  }
  lan_net::DialBound bound() const {
    return lan_net::DialBound{std::string(kAccount), device_id, db, k_acc, device_key, lan::make_shared_roster_gate(),
                              queue};
  }
};

// Two devices: B listens on 127.0.0.2 with the loopback setting, A dials.
struct Pair {
  asio::io_context io;
  Device a{"lan-a", 40}, b{"lan-b", 80};
  std::shared_ptr<lan_net::LanAdmission> admission;
  uint16_t port = 0;

  Pair() {
    b.learn(a);
    lan_net::ListenerOptions options;
    options.port = 0;
    options.allow_loopback_for_tests = true;
    admission = lan_net::make_lan_admission(io.get_executor(), options);
    port = must(admission->register_seat(b.seat()));
  }
  void dial() {
    lan_net::dial_task_spawn(io.get_executor(), lan_net::DialOptions{})(a.bound(), b.device_id, b.pubkey(),
                                                                       {{lan::Ipv4{127, 0, 0, 2}, port}});
    while (a.queue->size() == 0 || b.queue->size() == 0) io.run_one();
  }
};

void BM_LanDial(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    pair.dial();
    (void)pair.a.queue->try_take();
    (void)pair.b.queue->try_take();
    // Let the guard of the served connection go before the next dial.
    while (pair.admission->counts_for_tests().inflight != 0) pair.io.run_one();
  }
}
BENCHMARK(BM_LanDial)->Unit(benchmark::kMicrosecond);

void BM_TcpConnectAndRoundTrip(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
  for (auto _ : state) {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    std::array<char, 1> byte{'x'};
    asio::write(client, asio::buffer(byte));
    asio::read(served, asio::buffer(byte));
    asio::write(served, asio::buffer(byte));
    asio::read(client, asio::buffer(byte));
  }
}
BENCHMARK(BM_TcpConnectAndRoundTrip)->Unit(benchmark::kMicrosecond);

constexpr size_t kFrames = 1000;
constexpr size_t kBlob = 256 * 1024;

// 1,000 Frames written by one coroutine and read by another on the link.
void BM_LanFramesOverOneLink(benchmark::State& state) {
  Pair pair;
  pair.dial();
  auto a = pair.a.queue->try_take()->stream;
  auto b = pair.b.queue->try_take()->stream;
  const lan::LanWire frame{lan::LanWire::Frame{pair.a.device_id, pair.b.device_id, std::vector<uint8_t>(kBlob, 7)}};
  for (auto _ : state) {
    size_t read = 0;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kFrames; ++i) must(co_await lan_net::write_wire(a->socket, frame));
    }, asio::detached);
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kFrames; ++i) {
        auto wire = co_await lan_net::read_wire(b->socket, true);
        if (!wire) throw std::runtime_error(wire.error().message);
        ++read;
      }
    }, asio::detached);
    pair.io.restart();
    while (read < kFrames) pair.io.run_one();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kBlob));
}
BENCHMARK(BM_LanFramesOverOneLink)->Unit(benchmark::kMillisecond);

// The same bytes as raw TCP writes and reads of the same size.
void BM_RawTcpSameBytes(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  const std::vector<uint8_t> out(kBlob + 64, 7);
  std::vector<uint8_t> in(kBlob + 64);
  for (auto _ : state) {
    size_t read = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kFrames; ++i) co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kFrames; ++i) {
        co_await asio::async_read(served, asio::buffer(in), asio::use_awaitable);
        ++read;
      }
    }, asio::detached);
    io.restart();
    while (read < kFrames) io.run_one();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kBlob));
}
BENCHMARK(BM_RawTcpSameBytes)->Unit(benchmark::kMillisecond);

// Admission decisions under a flood: 8 connections stay in flight, so each
// further one is refused by the limits; every 16th the oldest ends and a
// new one is admitted.
void BM_AdmissionDecisionsUnderFlood(benchmark::State& state) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  auto admission = lan_net::LanAdmission::create(nullptr, [now] { return *now; });
  std::vector<std::pair<uint64_t, lan::Ipv4>> live;
  uint32_t n = 0;
  for (auto _ : state) {
    const lan::Ipv4 source{10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    *now += std::chrono::milliseconds(1);
    if (auto id = admission->admit_conn(source)) live.emplace_back(*id, source);
    if (++n % 16 == 0 && !live.empty()) {
      admission->release(live.front().first, live.front().second, true);
      live.erase(live.begin());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AdmissionDecisionsUnderFlood);

}  // namespace lan_net_bench
