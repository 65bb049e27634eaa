// Sealing and opening a full image chunk (262,144 bytes of data) beside the
// bare XChaCha20-Poly1305 on the same bytes with a fixed key: the gap is the
// key derivation, the associated data and the CBOR encoding or decoding
// (copies of the data). The goal is at least half the bare throughput.
// Also the receiver's cost of a snapshot frame, which opens only after three
// failed domains (four derivations), against an ops frame that opens at the
// first.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/crypto/keys.h"
#include "sync/transport/deck/receive.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"

namespace {

using namespace quorvel::sync;
using namespace quorvel::sync::crypto;

// Builds messages, seals them and opens them again, timing one step per benchmark. The message
// and, for the opening and receiving benchmarks, the sealed frame are made before the loop, so
// their cost stays out of the figures. The four chunk benchmarks report throughput over the same
// byte count and can be compared directly; the small-frame and key ones report time alone. The
// benchmarks share just the constants below, so they can run in any order.
constexpr size_t kChunkBytes = 262144;
const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::string kAccount = "01J8ACCOUNT000000000000000";
const std::string kFrom = "0AAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kTo = "0BBBBBBBBBBBBBBBBBBBBBBBBB";

// Varies the domain alone. The receive benchmarks pass the same account, sender and recipient in
// their Arrival, and must keep doing so for the frames sealed here to open.
FrameCtx ctx(Domain domain) { return FrameCtx{kAccount, kFrom, kTo, domain}; }

engine::Msg full_chunk() {
  std::vector<uint8_t> data(kChunkBytes);
  // Bytes run 7, 138, 13 (269 mod 256) and so on; 131 is odd, so all 256 values appear before the
  // pattern repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return engine::Msg{engine::Msg::BlobChunk{"01J8IMAGE0000000000000000A",
                                            "01J8XFER00000000000000000A", 3, false,
                                            std::move(data)}};
}

// The bare cipher runs with libsodium's vectorised code, as the sealing
// functions do after their own initialisation.
bool init_sodium(benchmark::State& state) {
  // sodium_init() returns 1 when the library is already initialised, which is as good as 0 here;
  // only -1 is a failure.
  if (sodium_init() >= 0) return true;
  state.SkipWithError("libsodium did not initialise");
  return false;
}

void BM_BareAeadSeal(benchmark::State& state) {
  if (!init_sodium(state)) return;
  // Takes the chunk's data alone, without the message around it, so no CBOR enters the bare
  // figure.
  const std::vector<uint8_t> plain = std::get<engine::Msg::BlobChunk>(full_chunk().body).data;
  const std::vector<uint8_t> aad = frame_aad(ctx(Domain::ImageBlobs));
  // Laid out as nonce, ciphertext, tag: with XChaCha20-Poly1305's 24-byte nonce and 16-byte tag,
  // 262,144 bytes of data become 262,184. The buffer is reused by each iteration.
  std::vector<uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  for (auto _ : state) {
    // A fresh nonce per iteration, since one key must not meet the same nonce twice; drawing it is
    // part of the timed work.
    randombytes_buf(out.data(), kNonceBytes);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &len, plain.data(),
                                               plain.size(), aad.data(), aad.size(), nullptr,
                                               out.data(), kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the data only, not nonce, tag or encoding, so bare and full runs divide by the same
  // size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_BareAeadSeal);

void BM_SealFullBlobChunk(benchmark::State& state) {
  const engine::Msg msg = full_chunk();
  for (auto _ : state) {
    // The frame is a new vector each time, so its allocation counts here, unlike in the bare run.
    std::vector<uint8_t> frame = seal_msg(kKey, ctx(Domain::ImageBlobs), msg);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_SealFullBlobChunk);

void BM_BareAeadOpen(benchmark::State& state) {
  if (!init_sodium(state)) return;
  const std::vector<uint8_t> plain = std::get<engine::Msg::BlobChunk>(full_chunk().body).data;
  const std::vector<uint8_t> aad = frame_aad(ctx(Domain::ImageBlobs));
  std::vector<uint8_t> frame(kNonceBytes + plain.size() + kTagBytes);
  randombytes_buf(frame.data(), kNonceBytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + kNonceBytes, &len, plain.data(),
                                             plain.size(), aad.data(), aad.size(), nullptr,
                                             frame.data(), kKey.data());
  std::vector<uint8_t> out(plain.size());
  for (auto _ : state) {
    // The ciphertext length includes the tag, so only the nonce is subtracted.
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.data(), &len, nullptr, frame.data() + kNonceBytes, frame.size() - kNonceBytes,
        aad.data(), aad.size(), frame.data(), kKey.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_BareAeadOpen);

void BM_OpenFullBlobChunk(benchmark::State& state) {
  const std::vector<uint8_t> frame = seal_msg(kKey, ctx(Domain::ImageBlobs), full_chunk());
  for (auto _ : state) {
    auto opened = open_msg<engine::Msg>(kKey, ctx(Domain::ImageBlobs), frame);
    if (!opened) state.SkipWithError("the chunk did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_OpenFullBlobChunk);

// Small frames, where the derivations dominate.
void BM_ReceiveOpsFrame(benchmark::State& state) {
  // An empty op list keeps the frame small, leaving little but key derivation to measure.
  const engine::Msg want{engine::Msg::Ops{kFrom, {}}};
  const std::vector<uint8_t> frame = seal_msg(kKey, ctx(Domain::Ops), want);
  for (auto _ : state) {
    // Arrival carries no domain, so the receiver has to find it by trying; Ops is the one that
    // opens at once.
    Received received = receive_frame(kKey, Arrival{kAccount, kFrom, kTo}, frame);
    if (!std::holds_alternative<ReceivedMsg>(received)) state.SkipWithError("not delivered");
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_ReceiveOpsFrame);

void BM_ReceiveBootFrame(benchmark::State& state) {
  const boot::BootMsg offer{boot::BootMsg::Offer{"01J8XFER00000000000000000A", 1 << 20,
                                                 std::vector<uint8_t>(32, 9)}};
  const std::vector<uint8_t> frame = seal_msg(kKey, ctx(Domain::Snapshot), offer);
  for (auto _ : state) {
    Received received = receive_frame(kKey, Arrival{kAccount, kFrom, kTo}, frame);
    // Checks for the boot alternative, so a frame that was refused or taken for another kind is
    // not reported as a valid timing.
    if (!std::holds_alternative<ReceivedBoot>(received)) state.SkipWithError("not delivered");
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_ReceiveBootFrame);

// One derivation by itself, the unit for reading the two receive figures: an ops frame pays it
// once, a snapshot frame four times.
void BM_DomainKey(benchmark::State& state) {
  for (auto _ : state) {
    SubKey key = domain_key(kKey, Domain::Ops);
    benchmark::DoNotOptimize(key.bytes.data());
  }
}
BENCHMARK(BM_DomainKey);

}  // namespace
