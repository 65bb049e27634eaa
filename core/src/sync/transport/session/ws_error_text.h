// The WebSocket client's error texts: what the network layer reports, as
// the Chinese sentences that fill "连不上服务器:{}", "连接错误:{}" and
// "发送失败:{}". The system's English texts never reach the page; an error
// without a sentence of its own shows its number. Pure; safe from any
// thread.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace quorvel::sync::transport {

// A failed read, write or connect of an open or opening connection.
std::string network_error_text(const boost::system::error_code& ec);

// A failed look-up of the server's host name.
std::string resolve_error_text(const boost::system::error_code& ec);

// A failed TLS handshake: an untrusted certificate or one for another host
// is told apart from the rest.
std::string tls_error_text(const boost::system::error_code& ec);

// A failed WebSocket opening handshake; `http_status` is the server's
// answer when it gave one (0 when none came).
std::string handshake_error_text(const boost::system::error_code& ec, unsigned http_status);

// The texts of the client's own refusals.
inline constexpr std::string_view kNotWsAddressText = "地址不是以 ws:// 或 wss:// 开头";
inline constexpr std::string_view kNoBuiltinRootsText = "程序内置的根证书读不出来";
inline constexpr std::string_view kBadExtraRootText = "附加的根证书读不出来";
inline constexpr std::string_view kAbandonedText = "连接已放弃";
inline constexpr std::string_view kConnectFaultText = "连接时程序内部出错";
inline constexpr std::string_view kClosingText = "连接正在关闭";

}  // namespace quorvel::sync::transport
