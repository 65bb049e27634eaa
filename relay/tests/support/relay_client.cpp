// The tests' one translation unit of Beast headers. Plain and TLS
// connections share one byte stream (proto/net/byte_stream.h), so the
// WebSocket operations are compiled once.
#include "support/relay_client.h"

#include <openssl/ssl.h>

#include <functional>
#include <sstream>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/byte_stream.h"
#include "sync_proto/decode.h"
#include "sync_proto/ws_url.h"

namespace quorvel::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Ws = websocket::stream<quorvel::net::ByteStream>;


// Completion of one operation; shared with its handler, which may run
// after the call that started it has given up waiting.
struct Completion {
  bool done = false;
  beast::error_code ec;
};

// The handler holds its own reference to the Completion, so it has somewhere to write even when
// the caller has already timed out and dropped its pointer.
std::function<void(beast::error_code)> completes(const std::shared_ptr<Completion>& c) {
  return [c](beast::error_code ec) {
    c->done = true;
    c->ec = ec;
  };
}

// The same for reads and writes, whose handlers also receive a byte count. It is dropped because
// recv() takes the size from the buffer.
std::function<void(beast::error_code, size_t)> completes_sized(const std::shared_ptr<Completion>& c) {
  return [c](beast::error_code ec, size_t) {
    c->done = true;
    c->ec = ec;
  };
}

}  // namespace

// The stream is declared after io and tls, which it uses, and so is destroyed before them.
// Handlers run only inside run_until(), on the calling thread, so nothing here needs a lock.
struct RelayClient::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<Ws> ws;
  std::vector<uint8_t> nonce;

  // The read in flight; it survives a recv() that timed out.
  std::shared_ptr<Completion> read;
  beast::flat_buffer buffer;
  std::optional<Closed> closed;  // once the connection has ended

  // Runs handlers until `c` is done or the deadline passes.
  bool run_until(const Completion& c, Clock::time_point deadline) {
    while (!c.done) {
      // An io_context that runs out of work stops itself and then refuses to run anything until it
      // is restarted, which happens between most calls here.
      if (io.stopped()) io.restart();
      // Zero means that no handler ran: the deadline passed, or there is no work left to wait for.
      if (io.run_one_until(deadline) == 0) return c.done;
    }
    return true;
  }

  // A close code other than none means the server sent a close frame, and its code and reason are
  // passed on. Otherwise the connection broke off, which becomes 1006, the code reserved for that
  // case and never sent in a frame, with the error's text as the detail.
  Closed closed_by(const beast::error_code& ec) {
    const websocket::close_reason reason = ws->reason();
    if (reason.code != websocket::close_code::none) {
      return Closed{static_cast<uint16_t>(reason.code), std::string(reason.reason.c_str())};
    }
    return Closed{1006, ec.message()};
  }

  bool write(std::span<const uint8_t> bytes, bool binary, Millis limit) {
    if (closed) {
      ADD_FAILURE() << "a write on a connection that has ended (" << closed->code << ")";
      return false;
    }
    auto done = std::make_shared<Completion>();
    // The stream keeps this setting from one message to the next, so it is set on every write; a
    // text message would otherwise turn the following ones into text.
    ws->binary(binary);
    ws->async_write(asio::buffer(bytes.data(), bytes.size()), completes_sized(done));
    // This runs whichever handler is ready, so a read left over from an earlier recv() may
    // complete here. Its result stays in `read` and `buffer` until the next recv() picks it up.
    if (!run_until(*done, Clock::now() + limit)) {
      ADD_FAILURE() << "a write did not finish within " << limit.count() << " ms";
      return false;
    }
    if (done->ec) {
      ADD_FAILURE() << "a write failed: " << done->ec.message();
      return false;
    }
    return true;
  }
};

// Only Err and Nack add details to their kind name. A Closed adds its detail when it has one: code
// 1006 with "cut by the test" gives "close 1006 (cut by the test)".
std::string describe(const Received& received) {
  std::ostringstream out;
  if (const auto* msg = std::get_if<sync_proto::ServerMsg>(&received)) {
    out << sync_proto::kind_name(*msg);
    if (const auto* err = std::get_if<sync_proto::ServerMsg::Err>(&msg->kind)) {
      out << "(" << err->code << ": " << err->msg << ")";
    } else if (const auto* nack = std::get_if<sync_proto::ServerMsg::Nack>(&msg->kind)) {
      out << "(" << nack->n << ", " << nack->code << ")";
    }
  } else if (std::holds_alternative<TimedOut>(received)) {
    out << "nothing in time";
  } else if (const auto* closed = std::get_if<Closed>(&received)) {
    out << "close " << closed->code;
    if (!closed->detail.empty()) out << " (" << closed->detail << ")";
  } else if (const auto* bad = std::get_if<Unreadable>(&received)) {
    out << "an unreadable message of " << bad->bytes.size() << " bytes";
  }
  return out.str();
}

RelayClient::RelayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayClient::~RelayClient() = default;

Dial RelayClient::connect(const std::string& url_text, const std::optional<std::string>& ca_file,
                          Millis limit) {
  const auto url = sync_proto::parse_ws_url(url_text);
  if (!url) return {nullptr, "not a ws:// or wss:// URL: " + url_text};
  // One deadline covers every step up to the Challenge, so a slow name lookup leaves less time for
  // the handshakes.
  const auto deadline = Clock::now() + limit;
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;

  tcp::resolver resolver(c.io);
  auto resolved = std::make_shared<Completion>();
  tcp::resolver::results_type endpoints;
  // `endpoints` can be captured by reference because the handler runs only inside run_until(),
  // which is not called again once a timeout makes this function return.
  resolver.async_resolve(url->host, url->port,
                         [resolved, &endpoints](beast::error_code ec, tcp::resolver::results_type r) {
                           resolved->done = true;
                           resolved->ec = ec;
                           endpoints = std::move(r);
                         });
  if (!c.run_until(*resolved, deadline)) return {nullptr, "name resolution timed out"};
  if (resolved->ec) return {nullptr, "name resolution: " + resolved->ec.message()};

  if (url->secure) {
    // The context is set up before the stream is made, because an SSL object copies its verify
    // mode from the context when it is created.
    c.tls.set_verify_mode(asio::ssl::verify_peer);
    beast::error_code ec;
    // A given CA file takes the place of the system's trust store; it is not added to it.
    if (ca_file) {
      c.tls.load_verify_file(*ca_file, ec);
    } else {
      c.tls.set_default_verify_paths(ec);
    }
    if (ec) return {nullptr, "CA file: " + ec.message()};
    c.ws = std::make_unique<Ws>(tcp::socket(c.io), c.tls);
    quorvel::net::ByteStream::Tls& tls = *c.ws->next_layer().tls();
    tls.set_verify_callback(asio::ssl::host_name_verification(url->host));
    beast::error_code not_ip;
    asio::ip::make_address(url->host, not_ip);
    // The server name for SNI (SSL_set_tlsext_host_name, without its cast).
    if (not_ip) {
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
               TLSEXT_NAMETYPE_host_name, const_cast<char*>(url->host.c_str()));
    }
  } else {
    c.ws = std::make_unique<Ws>(tcp::socket(c.io));
  }

  auto connected = std::make_shared<Completion>();
  c.ws->next_layer().tcp().async_connect(endpoints, [connected](beast::error_code ec, const tcp::endpoint&) {
    connected->done = true;
    connected->ec = ec;
  });
  if (!c.run_until(*connected, deadline)) return {nullptr, "TCP connect timed out"};
  if (connected->ec) return {nullptr, "TCP connect: " + connected->ec.message()};

  if (auto* tls = c.ws->next_layer().tls()) {
    auto shaken = std::make_shared<Completion>();
    tls->async_handshake(asio::ssl::stream_base::client, completes(shaken));
    if (!c.run_until(*shaken, deadline)) return {nullptr, "TLS handshake timed out"};
    if (shaken->ec) return {nullptr, "TLS handshake: " + shaken->ec.message()};
  }

  auto upgraded = std::make_shared<Completion>();
  auto response = std::make_shared<websocket::response_type>();
  const std::string host_header = sync_proto::host_header(*url);
  c.ws->async_handshake(*response, host_header, url->target, completes(upgraded));
  if (!c.run_until(*upgraded, deadline)) return {nullptr, "WebSocket handshake timed out"};
  if (upgraded->ec) {
    std::string why = "WebSocket handshake: ";
    if (response->result_int() != 0) why += "HTTP " + std::to_string(response->result_int()) + ", ";
    return {nullptr, why + upgraded->ec.message()};
  }
  c.ws->binary(true);
  // Each message goes out as one frame instead of being split by the size of the write buffer.
  c.ws->auto_fragment(false);

  std::unique_ptr<RelayClient> client(new RelayClient(std::move(impl)));
  // The cast rounds down to whole milliseconds, so one is added: 2.7 ms left become 3, not 2.
  const Received first =
      client->recv(std::chrono::duration_cast<Millis>(deadline - Clock::now()) + Millis(1));
  const auto* msg = std::get_if<sync_proto::ServerMsg>(&first);
  const auto* challenge = msg ? std::get_if<sync_proto::ServerMsg::Challenge>(&msg->kind) : nullptr;
  if (challenge == nullptr) return {nullptr, "the first message is " + describe(first) + ", not Challenge"};
  client->impl_->nonce = challenge->nonce;
  return {std::move(client), ""};
}

// The dial, the send and the wait for the answer each have their own kReplyLimit of 5 s, so a call
// may take about 15 s in all.
Dial RelayClient::connect_authed(const std::string& url, const TestDevice& device,
                                 const std::optional<std::string>& ca_file) {
  Dial dial = connect(url, ca_file);
  if (!dial.client) return dial;
  if (!dial.client->send(auth(device, dial.client->nonce()))) return {nullptr, "Auth not sent"};
  const Received answer = dial.client->recv();
  const auto* msg = std::get_if<sync_proto::ServerMsg>(&answer);
  if (msg == nullptr || !std::holds_alternative<sync_proto::ServerMsg::Authed>(msg->kind)) {
    return {nullptr, "Auth answered with " + describe(answer)};
  }
  return dial;
}

const std::vector<uint8_t>& RelayClient::nonce() const { return impl_->nonce; }

bool RelayClient::send(const sync_proto::ClientMsg& msg, Millis limit) {
  const std::vector<uint8_t> bytes = sync_proto::encode(msg);
  return impl_->write(bytes, true, limit);
}

// The bytes go out as they are, without encoding or checking, so a test can send a binary message
// that is no valid ClientMsg.
bool RelayClient::send_bytes(std::span<const uint8_t> bytes, Millis limit) {
  return impl_->write(bytes, true, limit);
}

bool RelayClient::send_text(const std::string& text, Millis limit) {
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  return impl_->write(std::span(first, text.size()), false, limit);
}

Received RelayClient::recv(Millis limit) {
  Impl& c = *impl_;
  if (c.closed) return *c.closed;
  // Set once, outside the loop, so text messages that are passed over do not extend the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // A WebSocket stream allows one read at a time. After a timeout the old read is still pending,
    // so it is waited for again, and a message that arrives between two calls is not lost. The
    // buffer is cleared only when no read is using it.
    if (!c.read) {
      c.read = std::make_shared<Completion>();
      c.buffer.clear();
      c.ws->async_read(c.buffer, completes_sized(c.read));
    }
    if (!c.run_until(*c.read, deadline)) return TimedOut{};
    const beast::error_code ec = c.read->ec;
    // Forgotten before the result is examined, so that the next round or call starts a new read.
    c.read.reset();
    if (ec) {
      c.closed = c.closed_by(ec);
      return *c.closed;
    }
    if (!c.ws->got_binary()) continue;
    const auto data = c.buffer.cdata();
    const auto* first = static_cast<const uint8_t*>(data.data());
    const std::span<const uint8_t> bytes(first, data.size());
    auto decoded = sync_proto::decode(bytes);
    if (auto* msg = std::get_if<sync_proto::ServerMsg>(&decoded)) return std::move(*msg);
    // The bytes are copied, since the next read reuses the buffer.
    return Unreadable{{bytes.begin(), bytes.end()}};
  }
}

// An unreadable message or a close also breaks the silence, but a text message does not, because
// recv() skips it. Whatever breaks it has been consumed and is not returned by a later recv().
bool RelayClient::expect_silence(Millis limit) {
  const Received got = recv(limit);
  if (std::holds_alternative<TimedOut>(got)) return true;
  ADD_FAILURE() << "expected silence for " << limit.count() << " ms, got " << describe(got);
  return false;
}

void RelayClient::cut() {
  Impl& c = *impl_;
  if (c.closed) return;
  // Works on the TCP socket beneath TLS and WebSocket, so neither layer sends its own goodbye.
  auto& socket = c.ws->next_layer().tcp().socket();
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  // Set here because the aborted read is never waited for: recv() returns this value before it
  // looks at `read`, and a later write reports a failure.
  c.closed = Closed{1006, "cut by the test"};
}

// Looks at a single recv(), so a message queued ahead of the close, such as an Err, must be
// received first. An end without a close frame also counts and gives 1006.
std::optional<uint16_t> RelayClient::expect_closed(Millis limit) {
  const Received got = recv(limit);
  if (const auto* closed = std::get_if<Closed>(&got)) return closed->code;
  ADD_FAILURE() << "expected the connection to end, got " << describe(got);
  return std::nullopt;
}

}  // namespace quorvel::relay::testing
