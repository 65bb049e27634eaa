/*
 * Derives the header's key check and the key of one file from the backup key and a salt. Both go
 * through derive and differ only in the label and the output length, so the same key and salt give
 * unrelated bytes for the two uses. Changing a label or the digest would make existing files
 * unreadable.
 */
#include "backup/backup_key.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <string_view>

#include "backup/format.h"
#include "base/bug.h"

namespace quorvel::backup {
namespace {

[[noreturn]] void derivation_broke() { raise_bug("HKDF-SHA256 派生无失败路径,必是 bug"); }

EVP_KDF* hkdf_algorithm() {
  // Fetched once, on first use, and kept for the life of the process; the static's initialisation
  // is thread-safe.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) derivation_broke();
  return kdf;
}

// HKDF-SHA256 extract (salt, key) then expand (label) to out.size() bytes.
void derive(const BackupKey& key, std::span<const std::uint8_t, 16> salt, std::string_view label,
            std::span<std::uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) derivation_broke();
  char digest[] = "SHA256";
  // The parameters only point at the key, salt, label and digest name, so these must outlive the
  // derive call. Without a mode parameter HKDF does both extract and expand.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.bytes.data()),
                                        key.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears the context's copy of the key material
  // Checked only after the context is freed, since derivation_broke does not return.
  if (ok != 1) derivation_broke();
}

}  // namespace

KeyCheck BackupKey::key_check(std::span<const std::uint8_t, 16> salt) const {
  KeyCheck check{};
  derive(*this, salt, KEY_CHECK_LABEL, check);
  return check;
}

sync::crypto::SubKey file_key(const BackupKey& key, std::span<const std::uint8_t, 16> salt) {
  sync::crypto::SubKey out;
  derive(key, salt, FILE_KEY_LABEL, out.bytes);
  return out;
}

}  // namespace quorvel::backup
