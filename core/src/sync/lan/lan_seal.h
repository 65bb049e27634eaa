// Sealing and opening of lan::LanMsg (crypto/seal.h): the frame of its CBOR
// encoding under ctx.domain, the domain being Domain::LanHandshake. No
// failure path when sealing: running out of memory while encoding, a payload
// that no writer accepts (which only code can build) or a failure of the
// cipher stops the program. Kept beside the message so that crypto/ needs
// nothing above it; the functions belong to crypto's overload set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sync/lan/lan_wire.h"
#include "sync/crypto/seal.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const lan::LanMsg& msg);

template <>
Opened<lan::LanMsg> open_msg<lan::LanMsg>(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame);

}  // namespace quorvel::sync::crypto
