/*
 * Turns Boost error codes into Chinese sentences, with one function for each stage that can fail:
 * look-up, TLS, WebSocket handshake, or the connection itself. The first three test for their own
 * cases, then hand what is left to network_error_text behind a prefix naming the stage. A code
 * without a sentence ends in unknown_text, which keeps its number.
 */
#include "sync/transport/session/ws_error_text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quorvel::sync::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string unknown_text(const boost::system::error_code& ec) {
  return fmt::format("网络出错(错误代码 {})", ec.value());
}

}  // namespace

std::string network_error_text(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "服务器拒绝连接(那个端口上没有服务在听)";
  if (ec == e::timed_out) return "网络超时";
  if (ec == e::host_unreachable || ec == e::network_unreachable || ec == e::network_down) {
    return "网络不通,到不了服务器";
  }
  if (ec == e::connection_reset || ec == e::network_reset) return "连接被对方重置";
  if (ec == e::connection_aborted) return "连接被中止";
  if (ec == e::broken_pipe || ec == e::not_connected || ec == e::shut_down) return "连接已断开";
  // stream_truncated is a TCP close without TLS's closing alert; it gets the same text as a plain
  // eof.
  if (ec == e::eof || ec == asio::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream) {
    return "连接被对方关闭";
  }
  if (ec == e::operation_aborted) return "连接已被本机中断";
  if (ec == beast::websocket::error::message_too_big || ec == beast::websocket::error::buffer_overflow) {
    return "服务器发来的消息超过本机的上限";
  }
  if (ec == beast::websocket::error::closed) return "连接已关闭";
  // This compares with an error condition, not a single code, so it covers Beast's whole group of
  // frame errors.
  if (ec == beast::websocket::condition::protocol_violation) return "服务器的 WebSocket 帧不合规范";
  return unknown_text(ec);
}

std::string resolve_error_text(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::host_not_found || ec == e::no_data) return "找不到服务器的域名";
  if (ec == e::host_not_found_try_again) return "域名解析暂时失败";
  return "域名解析失败:" + network_error_text(ec);
}

std::string tls_error_text(const boost::system::error_code& ec) {
  // The category comes first: only an OpenSSL value is a packed code that ERR_GET_REASON can take
  // apart.
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return "TLS 握手失败:服务器证书不受信任,或不是这个地址的";
  }
  if (ec.category() == asio::error::get_ssl_category()) return "TLS 握手失败";
  return "TLS 握手失败:" + network_error_text(ec);
}

std::string handshake_error_text(const boost::system::error_code& ec, unsigned http_status) {
  if (http_status != 0) return fmt::format("服务器没有接受 WebSocket 连接(HTTP {})", http_status);
  // bad_version only supplies the HTTP category; end_of_stream shares it but means the server hung
  // up, so it goes on to network_error_text.
  if (ec.category() == make_error_code(beast::http::error::bad_version).category() &&
      ec != beast::http::error::end_of_stream) {
    return "服务器的应答不是 HTTP";
  }
  return "WebSocket 握手失败:" + network_error_text(ec);
}

}  // namespace quorvel::sync::transport
