/*
 * Computes SHA-256 through OpenSSL, in one call or over a stream. A stream owns its context from
 * construction until finish, a move or destruction; a null context marks it as spent, and feeding
 * or finishing it then raises a Bug.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/bug.h"
#include "base/hex.h"

namespace quorvel {

std::string sha256_hex(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    raise_bug("SHA-256 计算失败,必是 bug");
  }
  // Only the first `length` bytes are filled: 32, giving 64 digits.
  return hex_lower(std::span<const unsigned char>(digest, length));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    raise_bug("SHA-256 计算失败,必是 bug");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(other.ctx_) {
  // Leaves one owner, so the context is freed once; freeing null does nothing.
  other.ctx_ = nullptr;
}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  if (this != &other) {
    // The context held so far is released before the other is taken over.
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256Stream::update(std::span<const uint8_t> bytes) {
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    raise_bug("SHA-256 计算失败,必是 bug");
  }
}

std::array<uint8_t, 32> Sha256Stream::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 ||
      length != digest.size()) {
    raise_bug("SHA-256 计算失败,必是 bug");
  }
  // Freed at once and nulled, so the destructor has nothing left to free.
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  return digest;
}

}  // namespace quorvel
