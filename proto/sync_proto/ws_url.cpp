/*
 * Splits a WebSocket address into scheme flag, host, port and target, and joins host and port
 * again for the Host header. The target is cut off at the first slash before the port is looked
 * for, so colons in the path play no part.
 */
#include "sync_proto/ws_url.h"

namespace quorvel::sync_proto {

std::optional<WsUrl> parse_ws_url(std::string_view text) {
  WsUrl url;
  std::string_view rest;
  if (text.starts_with("wss://")) {
    url.secure = true;
    rest = text.substr(6);
  } else if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      // For "[a:b]:90" the bracket closes at index 4, the host is "a:b" and the port starts at
      // index 6.
      port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  // An address ending in a bare colon, such as "host:", also gets the default.
  url.port = port.empty() ? (url.secure ? "443" : "80") : std::string(port);
  return url;
}

std::string host_header(const WsUrl& url) {
  // The stored host has lost its brackets, so a colon inside it marks IPv6. Putting them back
  // keeps the port's colon distinct.
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
}

}  // namespace quorvel::sync_proto
