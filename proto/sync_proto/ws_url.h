// The parts of a relay server's WebSocket address ("ws://host:port/path" or
// "wss://…", IPv6 hosts in brackets) that a client dials and names in its
// upgrade request. The address has passed the stored-address rule before it
// gets here; this reader only takes it apart.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::sync_proto {

struct WsUrl {
  bool secure = false;  // wss://
  std::string host;     // without brackets
  std::string port;     // the scheme's default when the address gives none
  std::string target;   // "/" when the address gives no path
};

// Nothing for another scheme, an empty host or an unclosed bracket.
std::optional<WsUrl> parse_ws_url(std::string_view text);

// The Host header of the upgrade request: the host (bracketed when IPv6)
// and the port.
std::string host_header(const WsUrl& url);

}  // namespace quorvel::sync_proto
