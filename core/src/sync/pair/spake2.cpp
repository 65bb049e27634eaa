/*
 * Runs the SPAKE2 password exchange on Ed25519 points. Starting picks a secret scalar and computes
 * a blinded element, message() frames that element for the peer, and finishing consumes the state
 * together with the peer's message to give a shared key. Two sides with different passwords both
 * finish, but with different keys, so a later key confirmation has to tell them apart. The two
 * blinding points are computed once and shared by all exchanges.
 */
#include "sync/pair/spake2.h"

#include <sodium.h>

#include "sync/pair/pair_internal.h"
#include "sync/pair/pair_constants.h"

namespace quorvel::sync::pair {
namespace {

// Key32 values and the SHA-512 outputs are handed to libsodium as raw pointers, so these sizes
// must hold.
static_assert(crypto_core_ed25519_BYTES == 32);
static_assert(crypto_core_ed25519_SCALARBYTES == 32);
static_assert(crypto_core_ed25519_HASHBYTES == 64);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == 64);

using detail::bytes_of;
using detail::ensure_sodium;
using detail::stop;

uint8_t role_byte(Spake2Role role) { return role == Spake2Role::A ? 'A' : 'B'; }

// Hashing a label to a point leaves its discrete logarithm unknown, which SPAKE2 needs of its
// blinding points.
Key32 generator_of(std::string_view label) {
  ensure_sodium();
  uint8_t hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(hash, reinterpret_cast<const uint8_t*>(label.data()), label.size());
  Key32 point{};
  if (crypto_core_ed25519_from_hash(point.data(), hash) != 0) stop("SPAKE2 生成元映射无失败路径");
  return point;
}

struct Generators {
  Key32 m, n;
};

const Generators& generators() {
  static const Generators g = [] {
    Generators out{generator_of(kSpake2MLabel), generator_of(kSpake2NLabel)};
    // The encoding of the neutral point: 01 followed by 31 zero bytes. Blinding with it would hide
    // nothing.
    uint8_t identity[32] = {1};
    if (crypto_core_ed25519_is_valid_point(out.m.data()) != 1 ||
        crypto_core_ed25519_is_valid_point(out.n.data()) != 1 || out.m == out.n ||
        sodium_memcmp(out.m.data(), identity, 32) == 0 ||
        sodium_memcmp(out.n.data(), identity, 32) == 0) {
      stop("SPAKE2 生成元 M、N 恒为不同的非单位合法点");
    }
    return out;
  }();
  return g;
}

// Reduces 64 hash bytes modulo the group order, which leaves almost no bias. Both devices must
// pass the same password bytes, since nothing is normalised here.
Key32 password_scalar(std::span<const uint8_t> password) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, reinterpret_cast<const uint8_t*>(kSpake2PasswordLabel.data()),
                            kSpake2PasswordLabel.size());
  crypto_hash_sha512_update(&state, password.data(), password.size());
  uint8_t hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, hash);
  Key32 w{};
  crypto_core_ed25519_scalar_reduce(w.data(), hash);
  sodium_memzero(hash, sizeof hash);
  sodium_memzero(&state, sizeof state);
  return w;
}

// Clears the two secrets. The element can stay, because message() sends it anyway.
void wipe(Spake2& s) {
  sodium_memzero(s.scalar.data(), s.scalar.size());
  sodium_memzero(s.w.data(), s.w.size());
}

// Each part with its length as 8 bytes little-endian in front.
void hash_part(crypto_hash_sha256_state& state, std::span<const uint8_t> part) {
  // The lengths keep neighbouring parts apart: "ab", "c" and "a", "bc" would otherwise hash alike.
  // A size of 300 is written as 2C 01 and six zero bytes.
  uint8_t length[8];
  uint64_t n = part.size();
  for (uint8_t& b : length) {
    b = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  crypto_hash_sha256_update(&state, length, sizeof length);
  crypto_hash_sha256_update(&state, part.data(), part.size());
}

}  // namespace

Spake2::Spake2(Spake2&& other) noexcept
    : role(other.role),
      scalar(other.scalar),
      w(other.w),
      element(other.element),
      id_a(std::move(other.id_a)),
      id_b(std::move(other.id_b)) {
  // Moving a std::array copies it, so without this the source would keep the secrets.
  wipe(other);
}

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  // Without this test, a self-assignment would wipe the object's own secrets.
  if (this != &other) {
    role = other.role;
    scalar = other.scalar;
    w = other.w;
    element = other.element;
    id_a = std::move(other.id_a);
    id_b = std::move(other.id_b);
    wipe(other);
  }
  return *this;
}

Spake2::~Spake2() { wipe(*this); }

std::array<uint8_t, kSpake2MessageBytes> Spake2::message() const {
  std::array<uint8_t, kSpake2MessageBytes> out{};
  // The role byte in front of the 32-byte element makes 33 bytes; spake2_finish checks it.
  out[0] = role_byte(role);
  std::copy(element.begin(), element.end(), out.begin() + 1);
  return out;
}

// Computes the element as scalar * B + w * M for role A, or with N for role B, where B is the base
// point. The scalar must not be zero, and the caller still owns and must wipe its copy.
Spake2 spake2_start_with_scalar_for_test(Spake2Role role, std::span<const uint8_t> password,
                                         std::string_view id_a, std::string_view id_b,
                                         const Key32& scalar) {
  ensure_sodium();
  Spake2 s;
  s.role = role;
  s.scalar = scalar;
  s.w = password_scalar(password);
  s.id_a = std::string(id_a);
  s.id_b = std::string(id_b);
  const Key32& blind = role == Spake2Role::A ? generators().m : generators().n;
  Key32 xb{}, wm{};
  // Both fail only for a zero scalar (or w = 0 mod L, a chance of 2^-252).
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.scalar.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(wm.data(), s.w.data(), blind.data()) != 0 ||
      crypto_core_ed25519_add(s.element.data(), xb.data(), wm.data()) != 0) {
    stop("SPAKE2 起始元素计算无失败路径");
  }
  return s;
}

Spake2 spake2_start(Spake2Role role, std::span<const uint8_t> password, std::string_view id_a,
                    std::string_view id_b) {
  ensure_sodium();
  Key32 scalar{};
  crypto_core_ed25519_scalar_random(scalar.data());
  Spake2 s = spake2_start_with_scalar_for_test(role, password, id_a, id_b, scalar);
  // The state holds its own copy by now, so this local one is wiped.
  sodium_memzero(scalar.data(), scalar.size());
  return s;
}

std::optional<crypto::SubKey> spake2_finish(Spake2&& state, std::span<const uint8_t> peer_message) {
  // Taking the state over makes the scalar single-use: even a refused message uses up the
  // exchange.
  Spake2 s = std::move(state);  // wiped when this scope ends, on every path
  const Spake2Role peer = s.role == Spake2Role::A ? Spake2Role::B : Spake2Role::A;
  // The size goes first, because an empty message has no byte 0. The role byte refuses a device's
  // own message sent back to it.
  if (peer_message.size() != kSpake2MessageBytes || peer_message[0] != role_byte(peer)) {
    return std::nullopt;
  }
  const uint8_t* peer_element = peer_message.data() + 1;
  // Refuses bad encodings and points outside the prime-order group, so a small-order element
  // cannot force a predictable result.
  if (crypto_core_ed25519_is_valid_point(peer_element) != 1) return std::nullopt;

  // The peer blinded with the other point. Subtracting w times it leaves y * B if the passwords
  // agree, and both sides then reach K = x * y * B; with another password a remainder stays and K
  // differs.
  const Key32& peer_blind = s.role == Spake2Role::A ? generators().n : generators().m;
  Key32 w_blind{}, unblinded{}, k{};
  if (crypto_scalarmult_ed25519_noclamp(w_blind.data(), s.w.data(), peer_blind.data()) != 0) {
    stop("SPAKE2 口令元素计算无失败路径");
  }
  // The difference of two prime-order points is one too; the product fails
  // when it is the identity, which a peer aiming at K = identity provokes.
  if (crypto_core_ed25519_sub(unblinded.data(), peer_element, w_blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), s.scalar.data(), unblinded.data()) != 0) {
    return std::nullopt;
  }

  // A's element is t and B's is big_s whichever side runs this, so both devices hash the same
  // sequence.
  const uint8_t* t = s.role == Spake2Role::A ? s.element.data() : peer_element;
  const uint8_t* big_s = s.role == Spake2Role::A ? peer_element : s.element.data();
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  hash_part(hash, bytes_of(s.id_a));
  hash_part(hash, bytes_of(s.id_b));
  hash_part(hash, {t, 32});
  hash_part(hash, {big_s, 32});
  hash_part(hash, k);
  // Hashing w as well ties the key to the password directly, not only through K.
  hash_part(hash, s.w);
  crypto::SubKey shared;
  crypto_hash_sha256_final(&hash, shared.bytes.data());
  sodium_memzero(k.data(), k.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  sodium_memzero(&hash, sizeof hash);
  return shared;
}

const Key32& spake2_m() { return generators().m; }
const Key32& spake2_n() { return generators().n; }

}  // namespace quorvel::sync::pair
