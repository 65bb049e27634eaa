// The WebSocket client's error texts: each failure the network layer
// reports becomes a Chinese sentence, and no English text of the system's
// ever reaches the page.
#include "sync/transport/session/ws_error_text.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <regex>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quorvel::sync::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// A run of two or more Latin letters that is not one of the protocol names.
bool has_english(const std::string& text) {
  // The match takes the whole run of letters, so "HTTPS" is not excused by the "HTTP" below, while
  // a single letter never counts. The bytes of Chinese characters in UTF-8 lie outside both
  // ranges. The expression is static so that it is built once for the many texts checked.
  static const std::regex word("[A-Za-z]{2,}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
    const std::string found = it->str();
    if (found != "TLS" && found != "WebSocket" && found != "HTTP" && found != "ws" && found != "wss") return true;
  }
  return false;
}

TEST(WsErrorTextTest, EachFailureHasItsSentence) {
  // OpenSSL packs the library and the reason into one number, and Asio carries that number in its
  // SSL category. The two codes differ only in the reason, which is what tls_error_text must tell
  // apart: a refused certificate has a sentence of its own, the other reason gets the general one.
  const error_code untrusted(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                             asio::error::get_ssl_category());
  const error_code other_tls(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)),
                             asio::error::get_ssl_category());
  // The texts are computed while the table is built. The look-up, TLS and handshake functions put
  // their own prefix before the network sentence when they have nothing more exact: a reset during
  // the look-up reads as the look-up prefix plus the sentence for a reset. The last argument of
  // handshake_error_text is the HTTP status, with 0 for no answer to quote.
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"refused", network_error_text(asio::error::connection_refused), "服务器拒绝连接(那个端口上没有服务在听)"},
      {"reset", network_error_text(asio::error::connection_reset), "连接被对方重置"},
      {"unreachable", network_error_text(asio::error::network_unreachable), "网络不通,到不了服务器"},
      {"timed out", network_error_text(asio::error::timed_out), "网络超时"},
      {"broken pipe", network_error_text(asio::error::broken_pipe), "连接已断开"},
      {"end of stream", network_error_text(asio::error::eof), "连接被对方关闭"},
      {"TLS stream cut", network_error_text(asio::ssl::error::stream_truncated), "连接被对方关闭"},
      {"oversize message", network_error_text(beast::websocket::error::message_too_big),
       "服务器发来的消息超过本机的上限"},
      {"a bad frame", network_error_text(beast::websocket::error::bad_opcode), "服务器的 WebSocket 帧不合规范"},
      {"an error without a sentence", network_error_text(error_code(EDOM, boost::system::system_category())),
       "网络出错(错误代码 " + std::to_string(EDOM) + ")"},
      {"unknown host", resolve_error_text(asio::error::host_not_found), "找不到服务器的域名"},
      {"look-up to try again", resolve_error_text(asio::error::host_not_found_try_again), "域名解析暂时失败"},
      {"look-up cut", resolve_error_text(asio::error::connection_reset), "域名解析失败:连接被对方重置"},
      {"untrusted certificate", tls_error_text(untrusted), "TLS 握手失败:服务器证书不受信任,或不是这个地址的"},
      {"another TLS failure", tls_error_text(other_tls), "TLS 握手失败"},
      {"TLS over a cut connection", tls_error_text(asio::error::eof), "TLS 握手失败:连接被对方关闭"},
      {"an HTTP answer", handshake_error_text(beast::websocket::error::upgrade_declined, 404),
       "服务器没有接受 WebSocket 连接(HTTP 404)"},
      {"no HTTP at all", handshake_error_text(beast::http::error::bad_version, 0), "服务器的应答不是 HTTP"},
      {"cut during the handshake", handshake_error_text(beast::http::error::end_of_stream, 0),
       "WebSocket 握手失败:连接被对方关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(WsErrorTextTest, NoSystemErrorShowsEnglish) {
  // Zero is left out because an error_code of 0 means success. Numbers without a sentence must
  // fall back to the error number, never to the system's own message.
  for (int errnum = 1; errnum < 134; ++errnum) {
    const error_code ec(errnum, boost::system::system_category());
    // The same error goes through all four functions, since each one has its own fallback that
    // could let the system's message through.
    for (const std::string& text : {network_error_text(ec), resolve_error_text(ec), tls_error_text(ec),
                                    handshake_error_text(ec, 0)}) {
      EXPECT_FALSE(has_english(text)) << errnum << ": " << text;
    }
  }
  for (int code = 1; code < 40; ++code) {
    // Any WebSocket error yields the category; the raw numbers are then paired with it, so the
    // loop needs no list of the named errors.
    const error_code ec(code, make_error_code(beast::websocket::error::closed).category());
    EXPECT_FALSE(has_english(network_error_text(ec))) << code;
  }
}

}  // namespace
}  // namespace quorvel::sync::transport
