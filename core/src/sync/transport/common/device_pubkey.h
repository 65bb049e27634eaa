// The Ed25519 public key of a device-key seed (RFC 8032 key generation):
// what a new device key is registered with, and what compaction checks a
// prepared identity against. Pure; safe from any thread.
#pragma once

#include <array>
#include <span>

namespace quorvel::sync::transport {

// The expanded secret key is wiped before returning.
std::array<unsigned char, 32> pubkey_of(std::span<const unsigned char, 32> seed);

}  // namespace quorvel::sync::transport
