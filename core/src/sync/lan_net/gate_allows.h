// Whether a device may hold a LAN link with this space's runtime now: the
// one question the listener handshake, the dial task, the dialer and the
// runtime ask of the roster gate before they let a link up.
//
// Thread safety: takes the gate's mutex for the one lookup; the caller must
// not hold it.
#pragma once

#include <string_view>

#include "sync/lan/roster_gate.h"

namespace quorvel::sync::lan_net {

// True when the gate knows no roster, or its roster lists the device.
bool gate_allows(lan::SharedRosterGate& gate, std::string_view device);

}  // namespace quorvel::sync::lan_net
