// The relay and account server address a user types, and the WebSocket
// endpoint a session dials. Pure; safe from any thread.
//
// Plain "ws://" carries the session unencrypted: whoever sits on the path
// could forge device rosters, peer reports and device-administration
// answers. It is accepted only for a loopback host (127.0.0.0/8, [::1],
// localhost), where the traffic never leaves the machine; every other
// server must be "wss://".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sync::transport {

// The refusal of "ws://" to a host that is not this machine.
inline constexpr std::string_view kPlainWsRemoteText =
    "ws:// 不加密,只能连本机(127.0.0.0/8、[::1] 或 localhost):其他服务器请用 wss://"
    "(中继以 --tls-cert/--tls-key 开启 TLS)";

// The address without surrounding white space and without trailing "/":
// what set_server stores and what ws_endpoint completes.
std::string_view stored_address(std::string_view address);

// The endpoint of a typed address: stored_address, which must begin with
// "ws://" or "wss://" (exact case), else "服务器地址应以 ws:// 或 wss:// 开头";
// a "ws://" address must name a loopback host, else kPlainWsRemoteText.
// "/ws" is appended unless the address already ends in it.
Result<std::string> ws_endpoint(std::string_view address);

// True for a "ws://" authority (host and optional port) that names this
// machine. Strict on purpose: only the canonical forms are taken, so no
// resolver can read the host as anything else (no user part, no
// leading-zero or shortened IPv4 forms, no trailing dot).
bool is_loopback_authority(std::string_view authority);

}  // namespace quorvel::sync::transport
