/*
 * Turns the system's interface list into subnets with prefix lengths. local_subnets copies the
 * IPv4 addresses and netmasks out of the getifaddrs list, frees the list, and leaves filtering,
 * prefix counting and ordering to subnets_of, which makes no system call and so can be run on
 * made-up pairs.
 */
#include "sync/lan_net/local_subnets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::sync::lan_net {
namespace {

lan::Ipv4 ipv4_of(const sockaddr* address) {
  lan::Ipv4 out{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  std::memcpy(out.data(), &in->sin_addr.s_addr, 4);  // network order is the dotted order
  return out;
}

}  // namespace

std::vector<lan::LocalSubnet> subnets_of(const std::vector<std::pair<lan::Ipv4, lan::Ipv4>>& found) {
  std::vector<lan::LocalSubnet> out;
  for (const auto& [address, netmask] : found) {
    if (address[0] == 127 || address == lan::Ipv4{}) continue;
    int ones = 0;
    for (uint8_t byte : netmask) ones += std::popcount(byte);
    out.push_back(lan::LocalSubnet{address, static_cast<uint8_t>(ones)});
  }
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<lan::LocalSubnet>> local_subnets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Saved at once, since the calls that build the message may overwrite errno.
    const int error = errno;
    return fail(fmt::format("枚举本机网络接口失败:{}", std::strerror(error)));
  }
  std::vector<std::pair<lan::Ipv4, lan::Ipv4>> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    lan::Ipv4 netmask{};
    if (entry->ifa_netmask != nullptr) netmask = ipv4_of(entry->ifa_netmask);
    found.emplace_back(ipv4_of(entry->ifa_addr), netmask);
  }
  freeifaddrs(list);
  return subnets_of(found);
}

}  // namespace quorvel::sync::lan_net
