// This machine's IPv4 subnets, read off its network interfaces: what the
// runtime advertises from and what the dialer filters a peer's addresses
// against. Reads the system's interface list on every call; keeps nothing;
// safe from any thread.
#pragma once

#include <vector>

#include "base/result.h"
#include "sync/lan/subnets.h"

namespace quorvel::sync::lan_net {

// Every IPv4 interface address but 0.0.0.0 and 127/8, with the prefix
// length of its netmask, sorted by (address, prefix) without repeats.
// Fails only when the interfaces cannot be listed.
Result<std::vector<lan::LocalSubnet>> local_subnets();

// The same rules over an already listed set of (address, netmask) pairs;
// local_subnets is this over getifaddrs.
std::vector<lan::LocalSubnet> subnets_of(const std::vector<std::pair<lan::Ipv4, lan::Ipv4>>& found);

}  // namespace quorvel::sync::lan_net
