/*
 * Builds the handshake's byte strings as CBOR and runs libsodium over them. The MAC input and the
 * transcript share their id order through write_ids but begin with different labels. The
 * transcript then feeds two uses: sig_payload wraps it with a role for sign and verify, and
 * link_id hashes it bare. Functions that call libsodium's cryptographic or random operations go
 * through ensure_sodium first, so callers need no set-up of their own.
 */
#include "sync/lan/handshake_bytes.h"

#include <sodium.h>

#include "base/bug.h"
#include "cbor/writer.h"
#include "sync/lan/handshake_labels.h"

namespace quorvel::sync::lan {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; its failure leaves no secure
  // random source, which nothing here can work without.
  static const bool ready = sodium_init() >= 0;
  if (!ready) raise_bug("libsodium 初始化失败,必是 bug");
}

// Each id is written as a CBOR text with its own length, so neighbours cannot run together: "ab",
// "c" and "a", "bc" give different bytes.
void write_ids(std::vector<uint8_t>& out, std::string_view account_id, std::string_view from,
               std::string_view to) {
  cbor::write_text(out, account_id);
  cbor::write_text(out, from);
  cbor::write_text(out, to);
}

}  // namespace

std::vector<uint8_t> intro_mac_input(std::string_view account_id, std::string_view from,
                                     std::string_view to, std::span<const uint8_t> nonce_d) {
  std::vector<uint8_t> out;
  out.reserve(160);
  // The head must match the items that follow: label, version, three ids and nonce_d make 6. The
  // reserve above is only a size hint.
  cbor::write_array_head(out, 6);
  cbor::write_text(out, kIntroLabel);
  cbor::write_unsigned(out, kLanVersion);
  write_ids(out, account_id, from, to);
  cbor::write_bytes(out, nonce_d);
  return out;
}

// The MAC runs under a key derived with its own label, not under the account key itself, which
// also seals the blobs.
crypto::SubKey intro_mac_key(std::span<const uint8_t, 32> k_acc) {
  return crypto::hkdf_sub(k_acc, kIntroKeyLabel);
}

Bytes32 intro_mac(std::span<const uint8_t, 32> mac_key, std::string_view account_id,
                  std::string_view from, std::string_view to, std::span<const uint8_t> nonce_d) {
  // libsodium takes bare pointers here, so these sizes are pinned at compile time; a mismatch
  // would read or write past the arrays.
  static_assert(crypto_auth_hmacsha256_BYTES == 32 && crypto_auth_hmacsha256_KEYBYTES == 32);
  ensure_sodium();
  const std::vector<uint8_t> input = intro_mac_input(account_id, from, to, nonce_d);
  Bytes32 mac{};
  crypto_auth_hmacsha256(mac.data(), input.data(), input.size(), mac_key.data());
  return mac;
}

std::vector<uint8_t> transcript(std::string_view account_id, std::string_view from,
                                std::string_view to, std::span<const uint8_t> nonce_d,
                                std::span<const uint8_t> nonce_l) {
  std::vector<uint8_t> out;
  out.reserve(192);
  // Seven items: the six kinds of the MAC input, under another label, plus nonce_l.
  cbor::write_array_head(out, 7);
  cbor::write_text(out, kTranscriptLabel);
  cbor::write_unsigned(out, kLanVersion);
  write_ids(out, account_id, from, to);
  cbor::write_bytes(out, nonce_d);
  cbor::write_bytes(out, nonce_l);
  return out;
}

std::vector<uint8_t> sig_payload(std::span<const uint8_t> transcript, std::string_view role) {
  std::vector<uint8_t> out;
  // One byte for the array head and one for the role's text head, as CBOR packs counts below 24
  // into the head byte. With a one-letter role, a 100-byte transcript gives 103 bytes.
  out.reserve(transcript.size() + 1 + 1 + role.size());
  cbor::write_array_head(out, 2);
  // Inserted raw because it is already a complete CBOR item; writing it as a byte string would add
  // a head and change what is signed.
  out.insert(out.end(), transcript.begin(), transcript.end());
  cbor::write_text(out, role);
  return out;
}

Signature sign(std::span<const uint8_t, 32> device_key, std::span<const uint8_t> payload) {
  static_assert(crypto_sign_BYTES == 64 && crypto_sign_SEEDBYTES == 32);
  ensure_sodium();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  // libsodium signs with its 64-byte expanded secret key, so the pair is rebuilt from the seed on
  // each call. The public half is required by the call but not used further.
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), device_key.data());
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, payload.data(), payload.size(),
                       secret_key.data());
  // A plain fill of a dying local may be optimised away; sodium_memzero is made not to be.
  sodium_memzero(secret_key.data(), secret_key.size());
  return signature;
}

OrError<void, LanError> verify(std::span<const uint8_t, 32> peer_key,
                               std::span<const uint8_t> payload,
                               std::span<const uint8_t> signature) {
  ensure_sodium();
  // The libsodium call takes no signature length and reads 64 bytes, so a shorter one must be
  // turned away first.
  if (signature.size() != crypto_sign_BYTES) return lan_error(LanErrorKind::BadSignature);
  // libsodium's verify (1.0.18 and later) is the strict form: it refuses a
  // key that does not decode or is of small order, a small-order R and a
  // non-canonical S, and checks the equation without the cofactor.
  if (crypto_sign_verify_detached(signature.data(), payload.data(), payload.size(),
                                  peer_key.data()) != 0) {
    return lan_error(LanErrorKind::BadSignature);
  }
  return {};
}

// Both sides hash the same transcript, so they reach the same id without sending it; fresh nonces
// make it differ from run to run.
Bytes32 link_id(std::span<const uint8_t> transcript) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  ensure_sodium();
  Bytes32 id{};
  crypto_hash_sha256(id.data(), transcript.data(), transcript.size());
  return id;
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // sodium_memcmp takes one length for both buffers, so unequal sizes have to end here.
  if (a.size() != b.size()) return false;
  // An empty span may hold a null pointer, which is kept away from the library call.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes32 random32() {
  ensure_sodium();
  Bytes32 out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace quorvel::sync::lan
