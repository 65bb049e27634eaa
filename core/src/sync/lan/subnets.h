// The machine's IPv4 subnets as the LAN code sees them, and the two
// address choices made from them: which of this machine's addresses it
// advertises, and which addresses of a peer's advertisement a dial may
// try. Reading the subnets off the interfaces is lan_net/local_subnets.h;
// everything here is pure and safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/lan/lan_ad.h"

namespace quorvel::sync::lan {

using Ipv4 = std::array<uint8_t, 4>;

// One address of this machine (the interface's own, not the network's)
// with its prefix length, 0 to 32.
struct LocalSubnet {
  Ipv4 address{};
  uint8_t prefix = 0;
  auto operator<=>(const LocalSubnet&) const = default;
};

struct DialCandidate {
  Ipv4 address{};
  uint16_t port = 0;
  bool operator==(const DialCandidate&) const = default;
};

// Strict dotted decimal: four parts of one to three digits, each at most
// 255, no leading zero, nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(const Ipv4& address);

// 10/8, 172.16/12, 192.168/16.
bool is_private(const Ipv4& address);

// The private addresses among `subnets`, in their order, the first n, as
// dotted decimal.
std::vector<std::string> advertisable_addrs(const std::vector<LocalSubnet>& subnets, size_t n);

// Of the first 8 texts of listen.addrs (never more, even when some of them
// are dropped), in their order, those that are IPv4, not 0.0.0.0, not
// loopback, private, not this machine's own, inside a local subnet, and
// neither the network nor the broadcast address of any containing subnet
// of prefix 30 or less; each with listen.port.
std::vector<DialCandidate> dial_candidates(const LanListen& listen,
                                           const std::vector<LocalSubnet>& subnets);

}  // namespace quorvel::sync::lan
