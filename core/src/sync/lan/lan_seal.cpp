/*
 * Ties the LanMsg codec to the shared sealing helpers: seal_msg passes a callback that appends the
 * encoding, open_msg passes read_lan_msg to decode the opened frame.
 */
#include "sync/lan/lan_seal.h"

#include "sync/crypto/seal_encoded.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const lan::LanMsg& msg) {
  return seal_encoded(root, ctx, 0, [&](std::vector<uint8_t>& out) { lan::write_lan_msg(msg, out); });
}

template <>
Opened<lan::LanMsg> open_msg<lan::LanMsg>(AccountKey root, const FrameCtx& ctx,
                                          std::span<const uint8_t> frame) {
  return open_decoded<lan::LanMsg>(root, ctx, frame, lan::read_lan_msg);
}

}  // namespace quorvel::sync::crypto
