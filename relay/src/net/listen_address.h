// The listen address of the command line, "HOST:PORT". Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quorvel::relay::net {

// HOST is an IPv4 address, a name, or an IPv6 address in brackets
// ("[::1]:9000"); the brackets are not kept.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;  // 0 lets the system pick one
};

// Splits "HOST:PORT"; an Error sentence when the text is not of that form or
// the port is not a number up to 65535. The host is resolved only when the
// server binds.
Result<ListenAddress> parse_listen_address(const std::string& text);

}  // namespace quorvel::relay::net
