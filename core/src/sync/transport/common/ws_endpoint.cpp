/*
 * Cleans a typed server address, checks its scheme and turns it into the endpoint to dial.
 * ws_endpoint runs stored_address first, then cuts the authority out of a plain address and hands
 * it to is_loopback_authority, which compares characters and never resolves a name. The small
 * predicates each judge one piece of the text and keep no state.
 */
#include "sync/transport/common/ws_endpoint.h"

#include <cctype>

#include "text/unicode.h"

namespace quorvel::sync::transport {
namespace {

constexpr std::string_view kBadSchemeText = "服务器地址应以 ws:// 或 wss:// 开头";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal octet 0..255 without leading zeros.
bool is_canonical_octet(std::string_view s) {
  // The length test comes before std::stoi, so at most three digits are converted and the call
  // cannot throw: "256" is converted and refused, "1000" is refused unconverted.
  if (!all_digits(s) || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  return std::stoi(std::string(s)) <= 255;
}

// Four canonical octets, the first 127.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view octet = host.substr(0, dot);
    if (!is_canonical_octet(octet)) return false;
    if (parts == 0 && octet != "127") return false;
    ++parts;
    // The last octet has no dot after it. "127.1" stops here with two parts and fails the count
    // below; "127.0.0.1." goes round again with an empty fifth piece, which is_canonical_octet
    // refuses.
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != kName[i]) return false;
  }
  return true;
}

// Nothing, or ":" and a port number.
bool is_port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  rest.remove_prefix(1);
  return all_digits(rest) && rest.size() <= 5 && std::stoi(std::string(rest)) <= 65535;
}

}  // namespace

std::string_view stored_address(std::string_view address) {
  address = text::trim(address);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return address;
}

bool is_loopback_authority(std::string_view authority) {
  // Tested first, because the split at the first ':' below would cut this form inside its
  // brackets.
  if (authority.starts_with("[::1]")) return is_port_suffix(authority.substr(5));
  const std::string_view host = authority.substr(0, authority.find(':'));
  // Without a colon the host is the whole authority and this is empty, which is_port_suffix
  // accepts.
  const std::string_view port = authority.substr(host.size());
  return (is_localhost(host) || is_ipv4_loopback(host)) && is_port_suffix(port);
}

Result<std::string> ws_endpoint(std::string_view address) {
  const std::string_view trimmed = stored_address(address);
  constexpr std::string_view kPlain = "ws://";
  if (trimmed.starts_with(kPlain)) {
    const std::string_view rest = trimmed.substr(kPlain.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (!is_loopback_authority(authority)) return fail(std::string(kPlainWsRemoteText));
  } else if (!trimmed.starts_with("wss://")) {
    return fail(std::string(kBadSchemeText));
  }
  std::string endpoint(trimmed);
  if (!endpoint.ends_with("/ws")) endpoint += "/ws";
  return endpoint;
}

}  // namespace quorvel::sync::transport
