#include "sync/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <vector>

#include "base/bug.h"

namespace quorvel::sync::crypto {
namespace {

[[noreturn]] void derivation_broke() { raise_bug("HKDF-SHA256 派生无失败路径,必是 bug"); }

// Fetched once: the algorithm lookup by name is a good part of the cost of
// a derivation. Fetched algorithms may be shared between threads; each call
// makes its own context. (OpenSSL 3.0 can't duplicate an HKDF context, so
// the digest is named again on every call.)
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) derivation_broke();
  return kdf;
}

}  // namespace

SubKey::SubKey(SubKey&& other) noexcept : bytes(other.bytes) {
  sodium_memzero(other.bytes.data(), other.bytes.size());
}

SubKey& SubKey::operator=(SubKey&& other) noexcept {
  if (this != &other) {
    bytes = other.bytes;
    sodium_memzero(other.bytes.data(), other.bytes.size());
  }
  return *this;
}

SubKey::~SubKey() { sodium_memzero(bytes.data(), bytes.size()); }

SubKey hkdf_sub(std::span<const uint8_t, 32> root, std::span<const uint8_t> label) {
  // Labels are not secret, so the info buffer needs no wiping.
  std::vector<uint8_t> info;
  info.reserve(kKdfInfoPrefix.size() + label.size());
  info.insert(info.end(), kKdfInfoPrefix.begin(), kKdfInfoPrefix.end());
  info.insert(info.end(), label.begin(), label.end());

  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) derivation_broke();
  char digest[] = "SHA256";
  // No salt parameter: HKDF then extracts with a key of HashLen zero bytes.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(root.data()),
                                        root.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SubKey out;
  const int ok = EVP_KDF_derive(ctx, out.bytes.data(), out.bytes.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears the context's copy of the key material
  if (ok != 1) derivation_broke();
  return out;
}

SubKey hkdf_sub(std::span<const uint8_t, 32> root, std::string_view label) {
  return hkdf_sub(root, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()),
                                                 label.size()));
}

SubKey domain_key(std::span<const uint8_t, 32> root, Domain domain) {
  return hkdf_sub(root, label_of(domain));
}

}  // namespace quorvel::sync::crypto
