/*
 * Joins the snapshot codec to the frame cipher: seal_msg hands write_boot_msg over as the encoder
 * and open_msg hands over read_boot_msg as the decoder.
 */
#include "sync/boot/boot_seal.h"

#include <variant>

#include "sync/crypto/seal_encoded.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const boot::BootMsg& msg) {
  // Null for Req and Offer, which therefore pass 0.
  const auto* chunk = std::get_if<boot::BootMsg::Chunk>(&msg.body);
  return seal_encoded(root, ctx, chunk ? chunk->data.size() : 0,
                      [&](std::vector<uint8_t>& out) { boot::write_boot_msg(msg, out); });
}

template <>
Opened<boot::BootMsg> open_msg<boot::BootMsg>(AccountKey root, const FrameCtx& ctx,
                                              std::span<const uint8_t> frame) {
  return open_decoded<boot::BootMsg>(root, ctx, frame, boot::read_boot_msg);
}

}  // namespace quorvel::sync::crypto
