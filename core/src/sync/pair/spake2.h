// SPAKE2 (RFC 9382 in its two-role form) over the prime-order group of
// edwards25519, built on libsodium's group operations. The design is ours
// and is on the wire between devices of different versions; it is fixed,
// and tools/pair_vectors.py recomputes it independently:
//
// - Generators: M = from_hash(SHA-512("quorvel/spake2/M/1")) and
//   N = from_hash(SHA-512("quorvel/spake2/N/1")), from_hash being
//   crypto_core_ed25519_from_hash (Elligator 2 with cofactor clearing); both
//   are valid, distinct and not the identity (checked on first use).
// - Password scalar: w = crypto_core_ed25519_scalar_reduce(
//   SHA-512("quorvel/spake2/w/1" || password)); the password is the eight
//   canonical secret characters of the pairing code.
// - Role A (the opener): a random scalar x, T = x*B + w*M, message
//   "A" || T. Role B (the joiner): y, S = y*B + w*N, message "B" || S.
//   B is the group's base point; each message is 33 bytes.
// - Finishing refuses a peer message that is not 33 bytes, carries the
//   wrong role byte, or whose element fails
//   crypto_core_ed25519_is_valid_point (non-canonical, off the curve, of
//   small order, outside the prime-order group). A computes
//   K = x*(S - w*N), B computes K = y*(T - w*M); an identity K is refused.
// - Shared key: SHA-256 over idA, idB, T, S, K, w (the elements without
//   their role byte, w as its 32 little-endian bytes), each preceded by its
//   length as 8 bytes little-endian, in this order.
//
// A wrong password is not detected here: the two sides then hold different
// keys, which the key-confirmation MACs reveal. The secret scalar and w are
// wiped when the state ends, finished or not. A state is a plain value owned
// by one caller; the functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/crypto/keys.h"

namespace quorvel::sync::pair {

using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kSpake2MessageBytes = 33;

enum class Spake2Role : uint8_t { A, B };

// One side's exchange between its start and its finish. Move-only; the
// secret scalar and w are wiped on destruction and when moved from.
struct Spake2 {
  Spake2Role role = Spake2Role::A;
  Key32 scalar{};   // x for A, y for B
  Key32 w{};        // the password scalar
  Key32 element{};  // T for A, S for B
  std::string id_a, id_b;

  Spake2() = default;
  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&& other) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  // The role byte ("A" or "B") and the element.
  std::array<uint8_t, kSpake2MessageBytes> message() const;
};

// Starts a side with a fresh random scalar.
Spake2 spake2_start(Spake2Role role, std::span<const uint8_t> password, std::string_view id_a,
                    std::string_view id_b);

// Starts a side with the given scalar (reduced, not zero; zero is a Bug):
// for the test vectors only.
Spake2 spake2_start_with_scalar_for_test(Spake2Role role, std::span<const uint8_t> password,
                                         std::string_view id_a, std::string_view id_b,
                                         const Key32& scalar);

// The shared key, or nothing when the peer's message is refused (the caller's
// KeyExchange). Consumes the state: its secrets are wiped either way.
std::optional<crypto::SubKey> spake2_finish(Spake2&& state,
                                            std::span<const uint8_t> peer_message);

// The generators M and N, for the tests.
const Key32& spake2_m();
const Key32& spake2_n();

}  // namespace quorvel::sync::pair
