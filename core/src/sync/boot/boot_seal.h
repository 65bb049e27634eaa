// Sealing and opening of boot::BootMsg (crypto/seal.h): the frame of its CBOR
// encoding under ctx.domain, the domain being Domain::Snapshot. No failure
// path when sealing: running out of memory while encoding, a payload that no
// writer accepts (which only code can build) or a failure of the cipher stops
// the program. Kept beside the message so that crypto/ needs nothing above
// it; the functions belong to crypto's overload set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sync/boot/boot_msg.h"
#include "sync/crypto/seal.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const boot::BootMsg& msg);

template <>
Opened<boot::BootMsg> open_msg<boot::BootMsg>(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame);

}  // namespace quorvel::sync::crypto
