/*
 * Turns address texts into numbers and picks addresses by subnet arithmetic. Addresses are packed
 * into 32-bit numbers with the first part highest, so that one masked comparison decides
 * membership. The dial choice parses, checks ranges and then checks subnets, and a text that fails
 * is dropped without ending the search.
 */
#include "sync/lan/subnets.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::sync::lan {
namespace {

constexpr size_t kConsideredAddrs = 8;

uint32_t as_u32(const Ipv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

uint32_t mask_of(uint8_t prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
  // 0xFFFFFF00, and anything above 32 counts as 32.
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - std::min<uint8_t>(prefix, 32));
}

bool contains(const LocalSubnet& subnet, uint32_t address) {
  const uint32_t mask = mask_of(subnet.prefix);
  return (address & mask) == (as_u32(subnet.address) & mask);
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  size_t part = 0;
  size_t pos = 0;
  while (part < 4) {
    // Without another dot, find returns npos, which min turns into the end of the text.
    const size_t end = std::min(text.find('.', pos), text.size());
    const std::string_view digits = text.substr(pos, end - pos);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
    part += 1;
    // After parts one to three a dot must follow, and after the fourth the text must end: 1.2.3
    // and 1.2.3.4.5 both fail.
    if (part < 4) {
      if (end == text.size()) return std::nullopt;
      pos = end + 1;
    } else if (end != text.size()) {
      return std::nullopt;
    }
  }
  return out;
}

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::vector<std::string> advertisable_addrs(const std::vector<LocalSubnet>& subnets, size_t n) {
  std::vector<std::string> out;
  for (const LocalSubnet& subnet : subnets) {
    if (out.size() >= n) break;
    if (is_private(subnet.address)) out.push_back(ipv4_text(subnet.address));
  }
  return out;
}

std::vector<DialCandidate> dial_candidates(const LanListen& listen,
                                           const std::vector<LocalSubnet>& subnets) {
  std::vector<DialCandidate> out;
  const size_t considered = std::min(listen.addrs.size(), kConsideredAddrs);
  for (size_t i = 0; i < considered; ++i) {
    const std::optional<Ipv4> parsed = parse_ipv4(listen.addrs[i]);
    if (!parsed) continue;
    const uint32_t address = as_u32(*parsed);
    if (address == 0 || (*parsed)[0] == 127 || !is_private(*parsed)) continue;
    bool own = false;
    bool inside = false;
    bool edge = false;
    // No early exit: an address inside one subnet may still be the edge of another or this
    // machine's own.
    for (const LocalSubnet& subnet : subnets) {
      if (as_u32(subnet.address) == address) own = true;
      if (!contains(subnet, address)) continue;
      inside = true;
      if (subnet.prefix <= 30) {
        const uint32_t host_mask = ~mask_of(subnet.prefix);
        const uint32_t host = address & host_mask;
        if (host == 0 || host == host_mask) edge = true;
      }
    }
    if (own || !inside || edge) continue;
    out.push_back(DialCandidate{*parsed, listen.port});
  }
  return out;
}

}  // namespace quorvel::sync::lan
