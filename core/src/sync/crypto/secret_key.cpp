/*
 * Wipes and compares secret keys with libsodium, and prints a placeholder for them.
 */
#include "sync/crypto/secret_key.h"

#include <sodium.h>

#include <ostream>

namespace quorvel::sync::crypto {

// Unlike a plain memset of a dying object, sodium_memzero is not optimised away.
SecretKey32::~SecretKey32() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool same_key(const SecretKey32& a, std::span<const unsigned char, 32> b) {
  return sodium_memcmp(a.data(), b.data(), 32) == 0;
}

bool operator==(const SecretKey32& a, const SecretKey32& b) { return same_key(a, b.view()); }

void PrintTo(const SecretKey32&, std::ostream* out) { *out << "<密钥已隐去>"; }

}  // namespace quorvel::sync::crypto
