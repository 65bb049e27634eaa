/*
 * Derives the keys of one pairing and uses them. The SPAKE2 result goes through HKDF into two
 * confirmation keys and a session key; the confirmation keys feed the MAC functions, and the
 * session key seals and opens records bound to a slot and a direction. Failures of the crypto
 * libraries on the deriving and sealing side raise a Bug, while a record that does not open is an
 * ordinary PairError.
 */
#include "sync/pair/session_crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "cbor/writer.h"
#include "sync/pair/pair_constants.h"
#include "sync/pair/pair_internal.h"

namespace quorvel::sync::pair {
namespace {

// These tie the literals used below to libsodium's sizes; 24 + 16 is the 40 of kSealOverheadBytes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == 16);
static_assert(crypto_auth_hmacsha256_KEYBYTES == 32);
static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32);

constexpr size_t kSealNonceBytes = 24;

using detail::ensure_sodium;
using detail::stop;

// A private copy of a key, wiped when the call that needed it returns.
struct KeyCopy {
  uint8_t bytes[32];
  explicit KeyCopy(std::span<const uint8_t, 32> key) { std::copy(key.begin(), key.end(), bytes); }
  ~KeyCopy() { sodium_memzero(bytes, sizeof bytes); }
  // Copying is off, so this type never spreads the key to a second buffer.
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
};

// HKDF-SHA256 can give up to 255 * 32 = 8160 bytes, and 32 are asked for.
[[noreturn]] void pair_derivation_broke() { stop("32B 远在 HKDF-SHA256 输出上限内"); }

EVP_KDF* pair_hkdf_algorithm() {
  // Fetched once, on first use, and kept for later calls; initialising a local static is
  // thread-safe.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) pair_derivation_broke();
  return kdf;
}

// HKDF-SHA256 (RFC 5869) without salt, so extracting with 32 zero bytes,
// and this info exactly: unlike crypto::hkdf_sub, no sync prefix.
crypto::SubKey hkdf(std::span<const uint8_t, 32> ikm, std::string_view info) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(pair_hkdf_algorithm());
  if (ctx == nullptr) pair_derivation_broke();
  char digest[] = "SHA256";
  // The parameters hold pointers and not copies, so digest, ikm and info must stay alive until
  // EVP_KDF_derive returns. A size of 0 makes OpenSSL measure the digest name itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  crypto::SubKey out;
  const int ok = EVP_KDF_derive(ctx, out.bytes.data(), out.bytes.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears the context's copy of the key material
  if (ok != 1) pair_derivation_broke();
  return out;
}

}  // namespace

DeviceKey gen_device_key() {
  ensure_sodium();
  DeviceKey key;
  randombytes_buf(key.secret.bytes.data(), key.secret.bytes.size());
  // libsodium's 64-byte secret key contains the seed, so it is wiped; the seed in key.secret is
  // enough to rebuild it.
  uint8_t signing[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.pubkey.data(), signing, key.secret.data());
  sodium_memzero(signing, sizeof signing);
  return key;
}

// The number is not padded: slot 7 ends in "/7". Both devices must build identical strings,
// because spake2_finish hashes them into the shared key.
Identities identities(uint64_t slot) {
  const std::string number = std::to_string(slot);
  return {std::string(kOpenerIdentityLabel) + "/" + number,
          std::string(kJoinerIdentityLabel) + "/" + number};
}

SessionKeys session_keys(std::span<const uint8_t, 32> shared) {
  // Filled by position: the three members have one type, so a swapped order would compile and give
  // the wrong keys.
  return {hkdf(shared, kOpenerConfirmInfo), hkdf(shared, kJoinerConfirmInfo),
          hkdf(shared, kSessionInfo)};
}

// The message is a constant, so the key alone tells the opener's MAC from the joiner's.
std::array<uint8_t, 32> confirm_mac(std::span<const uint8_t, 32> key) {
  ensure_sodium();
  std::array<uint8_t, 32> mac{};
  crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const uint8_t*>(kKeyConfirmLabel.data()),
                         kKeyConfirmLabel.size(), key.data());
  return mac;
}

bool mac_matches(std::span<const uint8_t, 32> key, std::span<const uint8_t> received) {
  const std::array<uint8_t, 32> expected = confirm_mac(key);
  // The length test must come first, because sodium_memcmp reads 32 bytes from both sides.
  return received.size() == expected.size() &&
         sodium_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

std::vector<uint8_t> session_aad(uint64_t slot, std::string_view direction) {
  std::vector<uint8_t> out;
  // Array head, text head, label, a slot of at most 9 bytes, text head, direction. Slot 123456789
  // needs only 5 bytes: 1A 07 5B CD 15.
  out.reserve(1 + 1 + kAadLabel.size() + 9 + 1 + direction.size());
  cbor::write_array_head(out, 3);
  cbor::write_text(out, kAadLabel);
  cbor::write_unsigned(out, slot);
  cbor::write_text(out, direction);
  return out;
}

std::vector<uint8_t> seal_session(std::span<const uint8_t, 32> key, uint64_t slot,
                                  std::string_view direction, std::span<const uint8_t> plaintext) {
  ensure_sodium();
  const KeyCopy copy(key);
  const std::vector<uint8_t> aad = session_aad(slot, direction);
  // An 80-byte plaintext gives 120 bytes: nonce at 0 to 23, ciphertext at 24 to 103, tag at 104 to
  // 119.
  std::vector<uint8_t> sealed(kSealOverheadBytes + plaintext.size());
  uint8_t* nonce = sealed.data();
  // Drawn anew for each record, since repeating a nonce under one key would break the cipher's
  // secrecy and authentication.
  randombytes_buf(nonce, kSealNonceBytes);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kSealNonceBytes, &written, plaintext.data(), plaintext.size(), aad.data(),
      aad.size(), nullptr, nonce, copy.bytes);
  if (rc != 0 || written != plaintext.size() + 16) stop("XChaCha20-Poly1305 加密无失败路径");
  return sealed;
}

OrError<std::vector<uint8_t>, PairError> open_session(std::span<const uint8_t, 32> key,
                                                      uint64_t slot, std::string_view direction,
                                                      std::span<const uint8_t> sealed) {
  // Keeps the subtraction below from wrapping around. Exactly 40 bytes passes and can hold an
  // empty plaintext.
  if (sealed.size() < kSealOverheadBytes) return PairError::decrypt();
  ensure_sodium();
  const KeyCopy copy(key);
  // Rebuilt from the caller's slot and direction, not read from the record, so a record sealed for
  // the other direction fails to authenticate.
  const std::vector<uint8_t> aad = session_aad(slot, direction);
  std::vector<uint8_t> plain(sealed.size() - kSealOverheadBytes);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &written, nullptr, sealed.data() + kSealNonceBytes, sealed.size() - kSealNonceBytes,
      aad.data(), aad.size(), sealed.data(), copy.bytes);
  if (rc != 0) return PairError::decrypt();
  return plain;
}

}  // namespace quorvel::sync::pair
