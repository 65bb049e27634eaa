/*
 * Builds test devices and the signed client messages they send. make_device draws an id and a
 * random 32-byte seed and derives the public key; the device keeps the seed, and sign rebuilds the
 * secret key from it on each call. The four message builders share one path: a sync_proto function
 * lays out the bytes to sign, sign covers them, and the signature goes into a ClientMsg beside the
 * same field values, so payload and message must change together.
 */
#include "support/test_device.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "sync_proto/signed_payloads.h"

namespace quorvel::relay::testing {
namespace {

using sync_proto::ClientMsg;

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Calling sodium_init again is harmless: it returns 1 when already done and a negative value only
// on failure, so each function that uses libsodium can call this first.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

std::vector<uint8_t> to_vector(std::span<const uint8_t, 32> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::string new_ulid() {
  ensure_sodium();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::string text(26, '0');
  // 48 bits of time in the first 10 digits: the first digit holds 3 bits
  // and stays within "0" to "7".
  for (int i = 9; i >= 0; --i) {
    // The lowest 5 bits fill the rightmost place first: a time of 33 gives '1' (33 & 31), then '1'
    // (33 >> 5), so the ten digits read 0000000011.
    text[static_cast<size_t>(i)] = kCrockford[time_ms & 31];
    time_ms >>= 5;
  }
  // 80 random bits in the other 16.
  uint8_t random[16];
  randombytes_buf(random, sizeof random);
  // 256 is a multiple of 32, so masking a random byte keeps the digits evenly spread.
  for (size_t i = 0; i < 16; ++i) text[10 + i] = kCrockford[random[i] & 31];
  return text;
}

TestDevice make_device(const std::string& account) {
  ensure_sodium();
  TestDevice device;
  device.account = account;
  device.device = new_ulid();
  randombytes_buf(device.seed.data(), device.seed.size());
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(device.pubkey.data(), secret, device.seed.data());
  sodium_memzero(secret, sizeof secret);
  return device;
}

std::vector<uint8_t> sign(const TestDevice& device, std::span<const uint8_t> payload) {
  ensure_sodium();
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pub, secret, device.seed.data());
  std::vector<uint8_t> sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, payload.data(), payload.size(), secret);
  sodium_memzero(secret, sizeof secret);
  return sig;
}

ClientMsg register_first(const TestDevice& device, std::span<const uint8_t> nonce) {
  const auto payload = sync_proto::register_first_sig_payload(nonce, device.account, device.device,
                                                              device.pubkey);
  return {ClientMsg::RegisterFirst{device.account, device.device, to_vector(device.pubkey),
                                   sign(device, payload), {}}};
}

ClientMsg auth(const TestDevice& device, std::span<const uint8_t> nonce, std::vector<std::string> caps) {
  const auto payload = sync_proto::auth_sig_payload(nonce, device.account, device.device);
  return {ClientMsg::Auth{device.account, device.device, sign(device, payload), std::move(caps)}};
}

ClientMsg register_device(const TestDevice& opener, const TestDevice& new_device) {
  // No nonce is signed here, unlike in the other three messages, and the account is the opener's:
  // new_device.account is not read.
  const auto payload = sync_proto::register_device_sig_payload(opener.account, new_device.device,
                                                               new_device.pubkey);
  return {ClientMsg::RegisterDevice{opener.account, new_device.device, to_vector(new_device.pubkey),
                                    sign(opener, payload)}};
}

ClientMsg device_admin(const TestDevice& actor, std::span<const uint8_t> nonce, const std::string& target,
                       sync_proto::DeviceAction action) {
  // The actor's own device id is signed but not carried in the message.
  const auto payload =
      sync_proto::device_admin_sig_payload(nonce, actor.account, actor.device, target, action);
  return {ClientMsg::DeviceAdmin{actor.account, target, action, sign(actor, payload)}};
}

}  // namespace quorvel::relay::testing
