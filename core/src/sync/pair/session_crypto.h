// The crypto of one pairing around SPAKE2: the new device's key, the two
// SPAKE2 identities of a slot, the three session keys derived from the
// SPAKE2 result, the key-confirmation MAC and its check, and the sealing
// and opening of the two records that travel under the session key.
//
// A sealed record is the 24-byte nonce, then the XChaCha20-Poly1305
// ciphertext with its 16-byte tag, always exactly 40 bytes longer than its
// plaintext; its associated data is the CBOR array [the associated-data
// label, the slot, the direction word] with shortest heads. Both are on the
// wire between devices of different versions: never change them.
//
// No state, no locks; gen_device_key and seal_session draw from the
// operating system's random source. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/or_error.h"
#include "sync/crypto/keys.h"
#include "sync/pair/pair_error.h"

namespace quorvel::sync::pair {

inline constexpr size_t kSealOverheadBytes = 40;

struct DeviceKey {
  crypto::SubKey secret;                // the Ed25519 seed; wiped when dropped
  std::array<uint8_t, 32> pubkey{};     // its public key, compressed
};

// A fresh Ed25519 key pair from 32 random bytes.
DeviceKey gen_device_key();

struct Identities {
  std::string opener;  // the opener label, "/", the slot in decimal
  std::string joiner;  // the joiner label, "/", the slot in decimal
};
Identities identities(uint64_t slot);

// Always in this order. Each wipes itself when dropped.
struct SessionKeys {
  crypto::SubKey opener_confirm;
  crypto::SubKey joiner_confirm;
  crypto::SubKey session;
};

// HKDF-SHA256 without salt over the SPAKE2 shared key, expanded with the
// three fixed infos. Cannot fail (Bug otherwise).
SessionKeys session_keys(std::span<const uint8_t, 32> shared);

// HMAC-SHA256 under `key` over the key-confirmation label alone.
std::array<uint8_t, 32> confirm_mac(std::span<const uint8_t, 32> key);

// Whether a received MAC is the one `key` gives: exactly 32 bytes, all of
// them equal, compared without an early exit.
bool mac_matches(std::span<const uint8_t, 32> key, std::span<const uint8_t> received);

std::vector<uint8_t> session_aad(uint64_t slot, std::string_view direction);

// Seals under a fresh nonce. Cannot fail (Bug otherwise).
std::vector<uint8_t> seal_session(std::span<const uint8_t, 32> key, uint64_t slot,
                                  std::string_view direction, std::span<const uint8_t> plaintext);

// The plaintext, or Decrypt for a record shorter than 40 bytes or one that
// does not authenticate under this key, slot and direction.
OrError<std::vector<uint8_t>, PairError> open_session(std::span<const uint8_t, 32> key,
                                                      uint64_t slot, std::string_view direction,
                                                      std::span<const uint8_t> sealed);

}  // namespace quorvel::sync::pair
