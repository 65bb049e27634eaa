// The two halves every typed sealer is made of: encoding a message straight
// into a frame buffer that leaves room for the nonce and the tag (so the
// plaintext is never copied), and opening a frame into a buffer that the
// message's reader then decodes. The typed sealers beside each message type
// (engine/msg_seal.h, boot/boot_seal.h, lan/lan_seal.h) are one call of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sync/crypto/seal.h"

namespace quorvel::sync::crypto {

// Stops the program: encoding into memory has no failure path.
[[noreturn]] void encoding_broke();

// `frame` holds kNonceBytes bytes of room, then the plaintext, then
// kTagBytes bytes of room; fills in the nonce and encrypts in place.
void seal_in_place(AccountKey root, const FrameCtx& ctx, std::vector<uint8_t>& frame);

// Checks the length and the tag and decrypts into `plain`, which must hold
// frame.size() - kMinFrameBytes bytes. The tag is checked before any byte is
// decrypted, so a failed open leaves `plain` untouched.
std::optional<OpenError> open_into(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame,
                                   uint8_t* plain);

// Room for everything but the bulk bytes of a message: field names, ids
// and heads. A guess; too small only costs one more reallocation.
inline constexpr size_t kEnvelopeGuess = 256;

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

// Opens `frame` and decodes its plaintext with `read`, whose result is
// empty when the bytes are not an encoding of M.
template <class M, class Read>
Opened<M> open_decoded(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame, Read read) {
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

}  // namespace quorvel::sync::crypto
