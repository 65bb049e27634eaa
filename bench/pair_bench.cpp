// One whole pairing in memory, opener and joiner fed with each other's
// outputs from their creation to Granted, beside the bare operations it is
// made of, each timed alone with libsodium and OpenSSL directly: the group
// operations of both SPAKE2 sides, the hashes, the six HKDFs, the four
// HMACs, the two seals and the two opens. BM_PairBareOpsOfOneExchange runs
// that list once per iteration; the goal is an exchange within 1.5 times
// of it (the rest is CBOR, the state machines and copies).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/pair/joiner.h"
#include "sync/pair/opener.h"
#include "sync/pair/spake2.h"

namespace {

using namespace quorvel::sync::pair;

using Point = std::array<uint8_t, 32>;
constexpr std::string_view kSecret = "7K3MQ9XA";

std::vector<uint8_t> sent_bytes(const Steps& steps, size_t i) {
  return std::get<PairOutput::Send>((*steps)[i].body).bytes;
}

void BM_PairExchange(benchmark::State& state) {
  const AccountGrant grant{"01J0ACC0NT0000000000000000", std::vector<uint8_t>(32, 5), "wss://relay.example"};
  const DeviceKey key = gen_device_key();
  const DeviceEnroll enroll{"01J0DEV1CE0000000000000000", {key.pubkey.begin(), key.pubkey.end()}};
  for (auto _ : state) {
    Opener opener(42, kSecret, grant);
    Joiner joiner(42, kSecret, enroll);
    const Steps answer = joiner.on_msg(sent_bytes(opener.on_joined(), 0));
    (void)opener.on_msg(sent_bytes(answer, 0));
    const Steps granted = opener.on_msg(sent_bytes(answer, 1));
    (void)joiner.on_msg(sent_bytes(granted, 0));
    (void)joiner.on_msg(sent_bytes(granted, 1));
    (void)opener.on_msg(sent_bytes(joiner.approve(), 0));
    const Steps final = joiner.on_msg(sent_bytes(opener.on_registered(), 0));
    if (!final || final->size() != 1) state.SkipWithError("the exchange did not finish");
    benchmark::DoNotOptimize(final);
  }
}
BENCHMARK(BM_PairExchange);

struct Bare {
  Point scalar{}, w{}, m{}, n{}, point{}, key{};
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> plain = std::vector<uint8_t>(90, 7);
  std::vector<uint8_t> sealed = std::vector<uint8_t>(90 + 16);
  Bare() {
    if (sodium_init() < 0) std::abort();
    crypto_core_ed25519_scalar_random(scalar.data());
    crypto_core_ed25519_scalar_random(w.data());
    m = spake2_m();
    n = spake2_n();
    if (crypto_scalarmult_ed25519_base_noclamp(point.data(), scalar.data()) != 0) std::abort();
    key.fill(3);
  }
};

void pair_base_mul(Bare& b) {
  Point out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), b.scalar.data()) != 0) std::abort();
  benchmark::DoNotOptimize(out);
}
void pair_var_mul(Bare& b) {
  Point out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), b.scalar.data(), b.point.data()) != 0) std::abort();
  benchmark::DoNotOptimize(out);
}
void pair_add_sub_valid(Bare& b) {
  Point out;
  if (crypto_core_ed25519_add(out.data(), b.point.data(), b.m.data()) != 0 ||
      crypto_core_ed25519_sub(out.data(), out.data(), b.n.data()) != 0) {
    std::abort();
  }
  benchmark::DoNotOptimize(crypto_core_ed25519_is_valid_point(out.data()));
}
void pair_hashes(Bare& b) {
  uint8_t h512[64], h256[32];
  crypto_hash_sha512(h512, b.plain.data(), 26);
  crypto_hash_sha256(h256, b.plain.data(), 90 + 6 * 8 + 32);
  benchmark::DoNotOptimize(h512);
  benchmark::DoNotOptimize(h256);
}
void pair_hkdf(Bare& b) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  char info[] = "quorvel/pair/opener-confirm/v1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, b.key.data(), b.key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  Point out;
  EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  benchmark::DoNotOptimize(out);
}
void pair_hmac(Bare& b) {
  Point mac;
  crypto_auth_hmacsha256(mac.data(), b.plain.data(), 27, b.key.data());
  benchmark::DoNotOptimize(mac);
}
void pair_seal(Bare& b) {
  randombytes_buf(b.nonce.data(), b.nonce.size());
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(b.sealed.data(), &n, b.plain.data(), b.plain.size(), b.plain.data(),
                                             21, nullptr, b.nonce.data(), b.key.data());
  benchmark::DoNotOptimize(b.sealed);
}
void pair_open(Bare& b) {
  unsigned long long n = 0;
  benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
      b.plain.data(), &n, nullptr, b.sealed.data(), b.sealed.size(), b.plain.data(), 21, b.nonce.data(),
      b.key.data()));
}

template <void (*Op)(Bare&)>
void BM_PairBare(benchmark::State& state) {
  Bare b;
  for (auto _ : state) Op(b);
}
BENCHMARK(BM_PairBare<pair_base_mul>)->Name("BM_PairBare/base_mul");
BENCHMARK(BM_PairBare<pair_var_mul>)->Name("BM_PairBare/var_mul");
BENCHMARK(BM_PairBare<pair_add_sub_valid>)->Name("BM_PairBare/add_sub_valid");
BENCHMARK(BM_PairBare<pair_hashes>)->Name("BM_PairBare/sha512_sha256");
BENCHMARK(BM_PairBare<pair_hkdf>)->Name("BM_PairBare/hkdf");
BENCHMARK(BM_PairBare<pair_hmac>)->Name("BM_PairBare/hmac");
BENCHMARK(BM_PairBare<pair_seal>)->Name("BM_PairBare/seal");
BENCHMARK(BM_PairBare<pair_open>)->Name("BM_PairBare/open");

// What one exchange does of each: per side one base and three variable
// multiplications (w*M, w*N, the secret times the unblinded element), an
// add, a sub and a validity check, one SHA-512 and one SHA-256; three
// HKDFs per side; two MACs per side; one seal and one open per side; and
// the opener's check of the enrolled key (one more validity check, counted
// in the add/sub/valid step).
void BM_PairBareOpsOfOneExchange(benchmark::State& state) {
  Bare b;
  pair_seal(b);
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      pair_base_mul(b);
      pair_var_mul(b);
      pair_var_mul(b);
      pair_var_mul(b);
      pair_add_sub_valid(b);
      pair_hashes(b);
      pair_hkdf(b);
      pair_hkdf(b);
      pair_hkdf(b);
      pair_hmac(b);
      pair_hmac(b);
      pair_seal(b);
      pair_open(b);
    }
  }
}
BENCHMARK(BM_PairBareOpsOfOneExchange);

}  // namespace
