/*
 * Turns plaintext into sealed frames and back with libsodium's detached XChaCha20-Poly1305 calls.
 * To seal, seal_bytes lets seal_encoded lay out the buffer, which comes back here to
 * seal_in_place; to open, open_bytes checks the length and hands over to open_into. Both
 * directions build the associated data and the domain key from the given FrameCtx, so a frame
 * opens only under a matching context.
 */
#include "sync/crypto/seal.h"

#include <sodium.h>

#include <string>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bug.h"
#include "sync/crypto/keys.h"
#include "sync/crypto/seal_encoded.h"

namespace quorvel::sync::crypto {
namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// A broken invariant, like every other in the core: raised as a Bug.
[[noreturn]] void stop(const char* message) { raise_bug(std::string(message) + ",必是 bug"); }

[[noreturn]] void encryption_broke() { stop("XChaCha20-Poly1305 加密无失败路径"); }

// Before sodium_init the library runs without its vectorised ciphers, and
// randombytes_buf needs it.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A result of 1 means libsodium was already initialised, so only a negative one is a failure.
    if (sodium_init() < 0) encryption_broke();
  });
}

}  // namespace

void encoding_broke() { stop("CBOR 编码进内存 Vec 无失败路径"); }

void seal_in_place(AccountKey root, const FrameCtx& ctx, std::vector<uint8_t>& frame) {
  ensure_sodium();
  // The size already includes room for nonce and tag: a 140-byte frame gives n = 100, text at 24
  // and tag at 124.
  const size_t n = frame.size() - kMinFrameBytes;
  uint8_t* nonce = frame.data();
  uint8_t* text = frame.data() + kNonceBytes;
  uint8_t* tag = text + n;
  randombytes_buf(nonce, kNonceBytes);
  const std::vector<uint8_t> aad = frame_aad(ctx);
  const SubKey key = domain_key(root, ctx.domain);
  unsigned long long tag_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      text, tag, &tag_len, text, n, aad.data(), aad.size(), nullptr, nonce, key.data());
  if (rc != 0 || tag_len != kTagBytes) encryption_broke();
}

std::optional<OpenError> open_into(AccountKey root, const FrameCtx& ctx,
                                   std::span<const uint8_t> frame, uint8_t* plain) {
  ensure_sodium();
  // Unsigned, so a shorter frame would wrap around: callers must refuse it first, as open_bytes
  // and open_decoded do.
  const size_t n = frame.size() - kMinFrameBytes;
  const uint8_t* nonce = frame.data();
  const uint8_t* text = frame.data() + kNonceBytes;
  const uint8_t* tag = text + n;
  const std::vector<uint8_t> aad = frame_aad(ctx);
  const SubKey key = domain_key(root, ctx.domain);
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      plain, nullptr, text, n, tag, aad.data(), aad.size(), nonce, key.data());
  if (rc != 0) return OpenError::Auth;
  return std::nullopt;
}

std::vector<uint8_t> seal_bytes(AccountKey root, const FrameCtx& ctx,
                                std::span<const uint8_t> plaintext) {
  return seal_encoded(root, ctx, plaintext.size(), [&](std::vector<uint8_t>& out) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  });
}

Opened<std::vector<uint8_t>> open_bytes(AccountKey root, const FrameCtx& ctx,
                                        std::span<const uint8_t> frame) {
  if (frame.size() < kMinFrameBytes) return OpenError::TooShort;
  // A frame of exactly 40 bytes passes the check and, if authentic, opens as an empty plaintext.
  std::vector<uint8_t> plain(frame.size() - kMinFrameBytes);
  if (const auto error = open_into(root, ctx, frame, plain.data())) return *error;
  return plain;
}

}  // namespace quorvel::sync::crypto
