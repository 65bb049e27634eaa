/*
 * Matches a connection's two addresses against the machine's subnets, with loopback decided first
 * and apart.
 */
#include "sync/lan_net/inbound_path.h"

namespace quorvel::sync::lan_net {
namespace {

uint32_t address_number(const lan::Ipv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

bool in_subnet(const lan::LocalSubnet& subnet, const lan::Ipv4& address) {
  // Handled apart because the shift below would be by 32, which is undefined for a 32-bit value.
  if (subnet.prefix == 0) return true;
  const uint32_t mask = subnet.prefix >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - subnet.prefix);
  return (address_number(subnet.address) & mask) == (address_number(address) & mask);
}

}  // namespace

bool inbound_path_allowed(const lan::Ipv4& local, const lan::Ipv4& source,
                          const std::vector<lan::LocalSubnet>& subnets, bool allow_loopback) {
  if (local[0] == 127 || source[0] == 127) return allow_loopback && local[0] == 127 && source[0] == 127;
  if (!lan::is_private(local) || !lan::is_private(source)) return false;
  for (const lan::LocalSubnet& subnet : subnets) {
    if (subnet.address == local && in_subnet(subnet, source)) return true;
  }
  return false;
}

}  // namespace quorvel::sync::lan_net
