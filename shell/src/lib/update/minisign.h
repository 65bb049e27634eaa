// minisign's public keys and signatures, and checking a file against them.
//
// A public key is the two-line text minisign writes ("untrusted comment: …"
// then Base64 of "Ed" ‖ 8-byte key id ‖ 32-byte Ed25519 key); the program is
// configured with the Base64 of that whole text. A signature is minisign's
// four-line .minisig text:
//   untrusted comment: …
//   Base64("Ed" or "ED" ‖ 8-byte key id ‖ 64-byte Ed25519 signature)
//   trusted comment: <text>
//   Base64(64-byte Ed25519 signature of signature bytes ‖ <text>)
// "Ed" signs the file's bytes themselves (minisign's legacy form), "ED" signs
// their BLAKE2b-512 hash (its default, "prehashed"). A file passes only when
// the key ids agree and both signatures hold.
//
// Plain values and pure functions (verify_file reads the file); safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::app_lib::update {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

enum class SignedForm {
  file_bytes,  // "Ed": the signature covers the file itself
  prehashed,   // "ED": it covers the file's BLAKE2b-512 hash
};

struct Signature {
  SignedForm form = SignedForm::prehashed;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// The key of a minisign public-key text. A trailing line break is optional.
Result<PublicKey> parse_public_key_text(std::string_view text);

// The key of the configured form: Base64 of the public-key text.
Result<PublicKey> parse_configured_public_key(std::string_view base64_text);

// The signature of a .minisig text (lines end in "\n"; the last one may
// lack it).
Result<Signature> parse_signature(std::string_view minisig_text);

// Whether `signature` by `key` holds for `content`: the key ids, the
// signature of the content, then the signature of the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> content);

// As verify, for the bytes of a file (read in chunks for the prehashed form).
Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// The key id as minisign prints it: the eight bytes read as a little-endian
// number, in upper-case hex without leading zeros.
std::string key_id_text(const KeyId& key_id);

}  // namespace quorvel::app_lib::update
