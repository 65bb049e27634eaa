/*
 * Ties engine::Msg to the shared sealing templates: write_msg encodes into the buffer seal_encoded
 * supplies, and read_msg rebuilds the message for open_decoded.
 */
#include "sync/engine/msg_seal.h"

#include <variant>

#include "sync/crypto/seal_encoded.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const engine::Msg& msg) {
  const auto* chunk = std::get_if<engine::Msg::BlobChunk>(&msg.body);
  // Only a BlobChunk passes its data size; get_if gives null for the other variants, which pass 0.
  return seal_encoded(root, ctx, chunk ? chunk->data.size() : 0,
                      [&](std::vector<uint8_t>& out) { engine::write_msg(msg, out); });
}

template <>
Opened<engine::Msg> open_msg<engine::Msg>(AccountKey root, const FrameCtx& ctx,
                                          std::span<const uint8_t> frame) {
  return open_decoded<engine::Msg>(root, ctx, frame, engine::read_msg);
}

}  // namespace quorvel::sync::crypto
