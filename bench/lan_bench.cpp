// The LAN link protocol's costs, each beside its floor:
// - a whole handshake (both halves in memory: Intro, resolution among one
//   space, Accept, Confirm) beside the bare crypto it needs (two signs, two
//   verifies, two seals and opens, the three introduction MACs with their
//   key derivations); the goal is within 1.5x;
// - decode_wire of a 1 MiB Frame beside one memcpy of its blob: the blob is
//   copied once, so the goal is close to the memcpy.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sync/crypto/seal.h"
#include "sync/lan/lan_seal.h"
#include "sync/lan/handshake.h"
#include "sync/lan/lan_wire.h"
#include "sync/transport/common/device_pubkey.h"

// A named namespace: the unity build puts this file beside others.
namespace lan_bench {

using namespace quorvel::sync;
using namespace quorvel::sync::lan;

std::array<uint8_t, 32> key_of(uint8_t first) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

const std::string kAccount = "01J8ACCOUNT000000000000000";
const std::string kDialer = "0AAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kListener = "0BBBBBBBBBBBBBBBBBBBBBBBBB";
const std::array<uint8_t, 32> kAccKey = key_of(1);
const std::array<uint8_t, 32> kDialerKey = key_of(40);
const std::array<uint8_t, 32> kListenerKey = key_of(80);

void BM_LanHandshakeWhole(benchmark::State& state) {
  const Bytes32 dialer_pub = transport::pubkey_of(kDialerKey);
  const Bytes32 listener_pub = transport::pubkey_of(kListenerKey);
  const LanAdmit admits[] = {LanAdmit{"space", kAccount, kAccKey, kListenerKey, kListener}};
  DupCache cache;
  uint64_t now_ms = 0;
  for (auto _ : state) {
    auto started = LanDialer::start(kAccount, kAccKey, kDialerKey, kDialer, kListener, listener_pub);
    const auto& intro = std::get<LanWire::Intro>(started.intro.body);
    auto resolved = resolve_intro(admits, IntroFacts{intro.from, intro.nonce_d, intro.mac});
    auto accepted = LanListener::accept(*resolved, dialer_pub, false, cache, now_ms);
    auto confirmed = started.dialer.on_accept(accepted->accept);
    auto link = accepted->listener.on_confirm(confirmed->first);
    if (!link) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(link);
    // Past the cache's lifetime each round, so it never fills.
    now_ms += DupCache::kLifetimeMs;
  }
}
BENCHMARK(BM_LanHandshakeWhole);

void BM_LanHandshakeBareCrypto(benchmark::State& state) {
  const Bytes32 dialer_pub = transport::pubkey_of(kDialerKey);
  const Bytes32 listener_pub = transport::pubkey_of(kListenerKey);
  const std::vector<uint8_t> nonce(32, 9);
  const std::vector<uint8_t> tx = transcript(kAccount, kDialer, kListener, nonce, nonce);
  const std::vector<uint8_t> payload = sig_payload(tx, "L");
  const LanMsg accept{LanMsg::Accept{nonce, nonce, std::vector<uint8_t>(64, 3)}};
  const LanMsg confirm{LanMsg::Confirm{nonce, std::vector<uint8_t>(64, 4)}};
  const crypto::FrameCtx ctx{kAccount, kListener, kDialer, crypto::Domain::LanHandshake};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const auto mac_key = intro_mac_key(kAccKey);
      benchmark::DoNotOptimize(intro_mac(mac_key.bytes, kAccount, kDialer, kListener, nonce));
    }
    const Signature sig_l = sign(kListenerKey, payload);
    const Signature sig_d = sign(kDialerKey, payload);
    benchmark::DoNotOptimize(verify(listener_pub, payload, sig_l));
    benchmark::DoNotOptimize(verify(dialer_pub, payload, sig_d));
    for (const LanMsg* msg : {&accept, &confirm}) {
      const std::vector<uint8_t> sealed = crypto::seal_msg(kAccKey, ctx, *msg);
      benchmark::DoNotOptimize(crypto::open_msg<LanMsg>(kAccKey, ctx, sealed));
    }
  }
}
BENCHMARK(BM_LanHandshakeBareCrypto);

std::vector<uint8_t> mib_frame_body() {
  LanWire wire{LanWire::Frame{kDialer, "*", std::vector<uint8_t>(kLinkBodyLimit - 100, 0x5A)}};
  std::vector<uint8_t> body;
  write_lan_wire(wire, body);
  return body;
}

void BM_DecodeWireMiBFrame(benchmark::State& state) {
  const std::vector<uint8_t> body = mib_frame_body();
  for (auto _ : state) {
    auto wire = decode_wire(body, true);
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeWireMiBFrame);

void BM_MemcpyMiBBlob(benchmark::State& state) {
  const std::vector<uint8_t> body = mib_frame_body();
  const size_t blob = kLinkBodyLimit - 100;
  for (auto _ : state) {
    // A fresh buffer each round, as the decoder allocates its blob.
    std::vector<uint8_t> copy(blob);
    std::memcpy(copy.data(), body.data() + body.size() - blob, blob);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemcpyMiBBlob);

}  // namespace lan_bench
