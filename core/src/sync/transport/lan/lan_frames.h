// The encoded frames LAN links carry: one LanWire as a shared, read-only
// buffer (length prefix and body), and a peer message sealed for one LAN
// peer and framed. The router queues such buffers to links; the write
// pumps write them unchanged.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>

#include "base/result.h"
#include "sync/engine/msg.h"
#include "sync/lan/lan_wire.h"
#include "sync/transport/slot/lan_links.h"
#include "sync/crypto/secret_key.h"

namespace quorvel::sync::transport {

// The frame of `wire`; the only failure is a body over the link limit,
// "局域网帧超上限(N 字节)".
Result<SharedFrame> lan_wire_bytes(const lan::LanWire& wire);

// `msg` sealed as a relay message is, under its own domain, with the
// account, `from` and `to` (a device id or "*") bound, then framed.
Result<SharedFrame> seal_lan_frame(const crypto::SecretKey32& k_acc, const std::string& account_id,
                                   const std::string& from, const std::string& to, const engine::Msg& msg);

}  // namespace quorvel::sync::transport
