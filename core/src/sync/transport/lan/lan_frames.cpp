/*
 * Sealing builds the wire message and hands it to the framing step, whose shared buffer can be
 * queued to several links without copying.
 */
#include "sync/transport/lan/lan_frames.h"

#include "sync/engine/msg_domain.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"

namespace quorvel::sync::transport {

Result<SharedFrame> lan_wire_bytes(const lan::LanWire& wire) {
  auto bytes = lan::frame_bytes(wire);
  if (!bytes) return fail(bytes.error().text());
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

Result<SharedFrame> seal_lan_frame(const crypto::SecretKey32& k_acc, const std::string& account_id,
                                   const std::string& from, const std::string& to, const engine::Msg& msg) {
  // The receiver tries domains in turn and refuses a message whose own domain differs, so the
  // domain is derived from `msg`.
  const crypto::FrameCtx ctx{account_id, from, to, crypto::domain_of(msg)};
  lan::LanWire wire{lan::LanWire::Frame{from, to, crypto::seal_msg(k_acc.view(), ctx, msg)}};
  return lan_wire_bytes(wire);
}

}  // namespace quorvel::sync::transport
