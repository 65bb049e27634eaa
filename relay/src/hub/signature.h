// Ed25519 signature checks of the signed client messages.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>

namespace quorvel::relay {

inline constexpr size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;
inline constexpr size_t kSignatureBytes = crypto_sign_BYTES;

// True when `sig` is a valid signature of `payload` under `pubkey`; keys and
// signatures of the wrong length are simply not valid.
inline bool signature_valid(std::span<const uint8_t> pubkey, std::span<const uint8_t> payload,
                            std::span<const uint8_t> sig) {
  if (pubkey.size() != kPublicKeyBytes || sig.size() != kSignatureBytes) return false;
  return crypto_sign_verify_detached(sig.data(), payload.data(), payload.size(), pubkey.data()) == 0;
}

}  // namespace quorvel::relay
