/*
 * Derives an Ed25519 public key from its 32-byte seed through libsodium, keeping nothing between
 * calls.
 */
#include "sync/transport/common/device_pubkey.h"

#include <sodium.h>

#include "base/bug.h"

namespace quorvel::sync::transport {

std::array<unsigned char, 32> pubkey_of(std::span<const unsigned char, 32> seed) {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SEEDBYTES == 32);
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass; only -1
  // is a failure.
  if (sodium_init() < 0) raise_bug("libsodium 初始化失败,必是 bug");
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  sodium_memzero(secret_key.data(), secret_key.size());
  return public_key;
}

}  // namespace quorvel::sync::transport
