#include "sync/crypto/seal.h"

#include <sodium.h>

#include <string>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bug.h"
#include "sync/crypto/keys.h"

namespace quorvel::sync::crypto {
namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// A broken invariant, like every other in the core: raised as a Bug.
[[noreturn]] void stop(const char* message) { raise_bug(std::string(message) + ",必是 bug"); }

[[noreturn]] void encoding_broke() { stop("CBOR 编码进内存 Vec 无失败路径"); }
[[noreturn]] void encryption_broke() { stop("XChaCha20-Poly1305 加密无失败路径"); }

// Before sodium_init the library runs without its vectorised ciphers, and
// randombytes_buf needs it.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) encryption_broke();
  });
}

// `frame` holds kNonceBytes bytes of room, then the plaintext, then
// kTagBytes bytes of room; fills in the nonce and encrypts in place, which
// libsodium allows when ciphertext and message start at the same address.
void seal_in_place(AccountKey root, const FrameCtx& ctx, std::vector<uint8_t>& frame) {
  ensure_sodium();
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

// Room for everything but the bulk bytes of a message: field names, ids
// and heads. A guess; too small only costs one more reallocation.
constexpr size_t kEnvelopeGuess = 256;

// Encodes with `write` into a frame buffer that already leaves room for the
// nonce in front, so the plaintext is never copied; `bulk` is the size of
// the message's largest byte field, reserved up front so a full chunk is
// written without moving.
template <class Write>
std::vector<uint8_t> seal_encoded(AccountKey root, const FrameCtx& ctx, size_t bulk, Write write) {
  std::vector<uint8_t> frame;
  try {
    frame.reserve(kMinFrameBytes + kEnvelopeGuess + bulk);
    frame.resize(kNonceBytes);
    write(frame);
    frame.resize(frame.size() + kTagBytes);
  } catch (...) {
    encoding_broke();
  }
  seal_in_place(root, ctx, frame);
  return frame;
}

// Checks the length and the tag and decrypts into `plain`, which must hold
// frame.size() - kMinFrameBytes bytes. The tag is checked before any byte is
// decrypted, so a failed open leaves `plain` untouched.
std::optional<OpenError> open_into(AccountKey root, const FrameCtx& ctx,
                                   std::span<const uint8_t> frame, uint8_t* plain) {
  ensure_sodium();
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

template <class M, class Read>
Opened<M> open_decoded(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame,
                       Read read) {
  if (frame.size() < kMinFrameBytes) return OpenError::TooShort;
  const size_t n = frame.size() - kMinFrameBytes;
  // Left uninitialised: the cipher writes every byte, and zeroing a full
  // chunk first would cost a pass over it.
  const auto plain = std::make_unique_for_overwrite<uint8_t[]>(n);
  if (const auto error = open_into(root, ctx, frame, plain.get())) return *error;
  auto decoded = read(std::span<const uint8_t>(plain.get(), n));
  if (!decoded) return OpenError::Decode;
  return std::move(decoded).value();
}

}  // namespace

std::vector<uint8_t> seal_bytes(AccountKey root, const FrameCtx& ctx,
                                std::span<const uint8_t> plaintext) {
  return seal_encoded(root, ctx, plaintext.size(), [&](std::vector<uint8_t>& out) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  });
}

Opened<std::vector<uint8_t>> open_bytes(AccountKey root, const FrameCtx& ctx,
                                        std::span<const uint8_t> frame) {
  if (frame.size() < kMinFrameBytes) return OpenError::TooShort;
  std::vector<uint8_t> plain(frame.size() - kMinFrameBytes);
  if (const auto error = open_into(root, ctx, frame, plain.data())) return *error;
  return plain;
}

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const engine::Msg& msg) {
  const auto* chunk = std::get_if<engine::Msg::BlobChunk>(&msg.body);
  return seal_encoded(root, ctx, chunk ? chunk->data.size() : 0,
                      [&](std::vector<uint8_t>& out) { engine::write_msg(msg, out); });
}

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const boot::BootMsg& msg) {
  const auto* chunk = std::get_if<boot::BootMsg::Chunk>(&msg.body);
  return seal_encoded(root, ctx, chunk ? chunk->data.size() : 0,
                      [&](std::vector<uint8_t>& out) { boot::write_boot_msg(msg, out); });
}

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const lan::LanMsg& msg) {
  return seal_encoded(root, ctx, 0, [&](std::vector<uint8_t>& out) { lan::write_lan_msg(msg, out); });
}

template <>
Opened<engine::Msg> open_msg<engine::Msg>(AccountKey root, const FrameCtx& ctx,
                                          std::span<const uint8_t> frame) {
  return open_decoded<engine::Msg>(root, ctx, frame, engine::read_msg);
}

template <>
Opened<boot::BootMsg> open_msg<boot::BootMsg>(AccountKey root, const FrameCtx& ctx,
                                              std::span<const uint8_t> frame) {
  return open_decoded<boot::BootMsg>(root, ctx, frame, boot::read_boot_msg);
}

template <>
Opened<lan::LanMsg> open_msg<lan::LanMsg>(AccountKey root, const FrameCtx& ctx,
                                          std::span<const uint8_t> frame) {
  return open_decoded<lan::LanMsg>(root, ctx, frame, lan::read_lan_msg);
}

}  // namespace quorvel::sync::crypto
