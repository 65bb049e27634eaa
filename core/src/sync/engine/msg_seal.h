// Sealing and opening of engine::Msg (crypto/seal.h): the frame of its CBOR
// encoding under ctx.domain, where domain_of (msg_domain.h) picks the domain.
// No failure path when sealing: running out of memory while encoding, a
// payload that no writer accepts (which only code can build) or a failure of
// the cipher stops the program. Kept beside the message so that crypto/ needs
// nothing above it; the functions belong to crypto's overload set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sync/engine/msg.h"
#include "sync/crypto/seal.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> seal_msg(AccountKey root, const FrameCtx& ctx, const engine::Msg& msg);

template <>
Opened<engine::Msg> open_msg<engine::Msg>(AccountKey root, const FrameCtx& ctx, std::span<const uint8_t> frame);

}  // namespace quorvel::sync::crypto
