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
  return hex_lower(std::span<const unsigned char>(digest, length));
}

}  // namespace quorvel
