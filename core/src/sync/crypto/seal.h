// Sealing and opening of the messages that the devices of one sync account
// send each other. A sealed frame is XChaCha20-Poly1305 (IETF, 24-byte
// nonce) of the message's CBOR encoding under the key of the context's
// domain, with the frame's associated data (aad.h) bound in:
//
//   offset 0       24 bytes  nonce, fresh random bytes for every seal
//   offset 24      n bytes   ciphertext (n = plaintext length)
//   offset 24 + n  16 bytes  Poly1305 tag
//
// so a frame is always at least 40 bytes long. The layout is on the wire
// between devices of different versions: never change it.
//
// No state, no locks, no I/O apart from the operating system's random
// source; every function is reentrant. Each call derives its domain key
// afresh and wipes it before returning; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sync/crypto/aad.h"
#include "base/or_error.h"

namespace quorvel::sync::crypto {

inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kMinFrameBytes = kNonceBytes + kTagBytes;

// Why a frame did not open. Never renumber: the order is the order of the
// checks.
enum class OpenError : uint8_t {
  TooShort,  // fewer than kMinFrameBytes bytes; no key was derived
  Auth,      // wrong key, domain or context, or altered bytes
  Decode,    // authentic, but not an encoding of the expected message type
};

template <class T>
using Opened = OrError<T, OpenError>;

using AccountKey = std::span<const uint8_t, 32>;

// The frame of `plaintext` under ctx.domain. No failure path: a failure of
// the cipher is a programming error and stops the program.
std::vector<uint8_t> seal_bytes(AccountKey root, const FrameCtx& ctx,
                                std::span<const uint8_t> plaintext);

// The plaintext of an authentic frame, or TooShort or Auth.
Opened<std::vector<uint8_t>> open_bytes(AccountKey root, const FrameCtx& ctx,
                                        std::span<const uint8_t> frame);

// The frame of a message's CBOR encoding under ctx.domain, and its
// opening as the message type M, come with each message type beside it:
// engine/msg_seal.h (engine::Msg), boot/boot_seal.h (boot::BootMsg) and
// lan/lan_seal.h (lan::LanMsg), so that this folder needs none of them.
// Opening: TooShort, then Auth, then Decode, stopping at the first that
// fails; on failure nothing of the message is kept, and the decoder's
// reason is dropped. Never throws.
template <class M>
Opened<M> open_msg(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame);

}  // namespace quorvel::sync::crypto
