// Helpers that the backup writer and readers share and nobody else needs:
// little-endian lengths, a streaming SHA-256, and a byte buffer that wipes
// itself (it holds snapshot plaintext). Internal to the module.
#pragma once

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bug.h"

namespace quorvel::backup::detail {

inline std::array<std::uint8_t, 4> u32_le(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

inline std::uint32_t read_u32_le(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// SHA-256 over bytes fed in pieces. Not copyable.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      raise_bug("SHA-256 初始化无失败路径,必是 bug");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> sum{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, sum.data(), &size);
    return sum;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Bytes overwritten with zeros before their memory is released.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;

  WipedBytes() = default;
  explicit WipedBytes(std::size_t size) : bytes(size, 0) {}
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  // A new size; what the old memory held is wiped before it is released.
  void resize(std::size_t size) {
    if (size > bytes.capacity()) sodium_memzero(bytes.data(), bytes.size());
    bytes.resize(size);
  }
};

}  // namespace quorvel::backup::detail
