// Whether the shared listener may serve a connection at all, judged from its
// two addresses before admission and before a byte is read. The listener
// sits on 0.0.0.0 (interfaces come and go), so without this check anyone
// who reaches a public address or a VPN address of the machine could start
// handshakes. A connection is served only when it arrived on an address
// this machine could advertise (private, the address of a current local
// subnet) and comes from a private address inside that same subnet.
// Loopback is served only with the test setting. Pure; safe on any thread.
#pragma once

#include <vector>

#include "sync/lan/subnets.h"

namespace quorvel::sync::lan_net {

bool inbound_path_allowed(const lan::Ipv4& local, const lan::Ipv4& source,
                          const std::vector<lan::LocalSubnet>& subnets, bool allow_loopback);

}  // namespace quorvel::sync::lan_net
