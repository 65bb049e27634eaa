// The relay's WebSocket connections (with the shared net/byte_stream.cpp,
// the relay's only Beast code): their opening, their reader and writer coroutines, and
// the Links over them.
#include "net/ws_server.h"

#include <array>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "hub/hub.h"
#include "net/byte_stream.h"
#include "net/log_limit.h"

namespace quorvel::relay::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// TLS, HTTP request and WebSocket upgrade together: a socket that has not
// become a WebSocket by then is dropped, so half-open sockets don't linger.
constexpr auto kOpeningLimit = std::chrono::seconds(10);
// From Links::close (or a message too big) to a dropped socket at the
// latest: the queued frames, the close frame and the peer's answer share it.
// Beast's own closing timer takes the same limit when the peer closes first.
constexpr auto kClosingLimit = std::chrono::seconds(3);
// After a failed accept (out of descriptors, say), before the next one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// The upgrade request is a few hundred bytes; anything near this is not one.
constexpr uint32_t kRequestHeaderLimit = 8 * 1024;
// Messages are read in pieces of at most this size, so that a message over
// the limit is noticed before it is held whole.
constexpr size_t kReadPiece = 64 * 1024;
// A reader's buffer that grew past this for one large message is given back.
constexpr size_t kKeptReadBuffer = 64 * 1024;
// RFC 6455: the message is too big to process; a policy was broken.
constexpr uint16_t kCloseTooBig = 1009;
constexpr uint16_t kClosePolicy = 1008;

constexpr std::string_view kPath = "/ws";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One WebSocket type for plain and TLS connections alike (net/byte_stream.h):
// the WebSocket operations and the coroutines below are compiled once.
using Ws = websocket::stream<quorvel::net::ByteStream>;

struct Queued {
  Frame frame;
  std::function<void()> on_written;
};

// What one queued message costs besides its bytes: the entry, the frame's
// shared block and vector, a callback's captures, the allocator's heads.
// Counted with the bytes, so that a flood of tiny answers (a Pong is 7
// bytes) is held to queue_bytes of memory as a few large messages are.
constexpr size_t kEntryCost = sizeof(Queued) + 128;

size_t queued_cost(const Frame& frame) { return frame->size() + kEntryCost; }

// One WebSocket connection past its opening. Owned by the server's table
// while it is live, and by its reader and writer coroutines.
struct Conn {
  Conn(ConnId conn_id, const asio::any_io_executor& ex) : id(conn_id), wake(ex), close_deadline(ex) {}

  const ConnId id;
  std::deque<Queued> queue;  // the front one is being written, or next
  size_t queued_bytes = 0;   // queued_cost of every frame in `queue`
  bool writing = false;      // the front of `queue` is in a write
  std::optional<uint16_t> close_code;  // set once: Links::close, stop(), a message too big
  bool ended = false;        // the hub has heard on_closed
  asio::steady_timer wake;   // the idle writer waits on it; cancel() wakes it
  asio::steady_timer close_deadline;
  std::function<void()> drop;  // closes the socket at once

  // Links::after_read: the callbacks waiting for the next ping, and those
  // that the ping in flight (numbered `ping_number`) answers for once its
  // pong comes. One ping at a time, so a peer that never answers holds a
  // few callbacks, not a ping per message.
  std::vector<std::function<void()>> want_receipt;
  std::vector<std::function<void()>> in_ping;
  uint64_t ping_number = 0;
  bool ping_out = false;
};

// Errors that are how connections end every day, not worth a line.
bool is_ordinary_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated;
}

void log_line(const std::string& line) { std::fprintf(stderr, "quorvel-relay: %s\n", line.c_str()); }

void log_conn(ConnId id, std::string_view step, const beast::error_code& ec) {
  if (is_ordinary_end(ec)) return;
  log_line(fmt::format("connection {}: {}: {}", id, step, ec.message()));
}

void log_exception(std::string_view where, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log_line(fmt::format("{}: {}", where, x.what()));
  } catch (...) {
    log_line(fmt::format("{}: an unknown exception", where));
  }
}

// The key under which the limits per source address count a peer: an
// IPv4 address (also when it comes mapped into IPv6) whole, an IPv6
// address by its /64, the least a site is given, so that one site's
// many addresses count as one.
std::string source_key(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::function<void()> dropper(const std::shared_ptr<Ws>& ws) {
  return [weak = std::weak_ptr<Ws>(ws)] {
    if (auto w = weak.lock()) w->next_layer().tcp().close();
  };
}

}  // namespace

struct ServerState {
  explicit ServerState(asio::io_context& context) : io(context), acceptor(context) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  LogLimit accept_log;
  std::optional<asio::ssl::context> tls;  // set once in open()
  Settings settings;                      // set once in open()
  Hub* hub = nullptr;                     // set once in serve()
  bool stopping = false;

  ConnId last_id = 0;
  std::unordered_map<ConnId, std::shared_ptr<Conn>> conns;

  // Sockets still in their opening, so that stop() can drop them.
  uint64_t last_opening = 0;
  std::unordered_map<uint64_t, std::function<void()>> openings;
};

namespace {

// The one way a connection ends: the table forgets it, the socket is
// dropped and the hub hears on_closed. Every later call does nothing.
void end_connection(ServerState& s, const std::shared_ptr<Conn>& conn) {
  if (conn->ended) return;
  conn->ended = true;
  s.conns.erase(conn->id);
  conn->queue.clear();
  conn->queued_bytes = 0;
  conn->want_receipt.clear();
  conn->in_ping.clear();
  conn->wake.cancel();
  conn->close_deadline.cancel();
  if (conn->drop) conn->drop();
  try {
    s.hub->on_closed(conn->id);
  } catch (...) {
    log_exception(fmt::format("connection {}: on_closed", conn->id), std::current_exception());
  }
}

void close_connection(const std::shared_ptr<ServerState>& s, ConnId id, uint16_t code);

// The close frame `code` goes out next: whatever waited for the peer is
// dropped (the message in a write, if any, is finished first).
void drop_queue_and_close(const std::shared_ptr<ServerState>& s, Conn& conn, uint16_t code) {
  if (conn.close_code) return;
  while (conn.queue.size() > (conn.writing ? 1 : 0)) {
    conn.queued_bytes -= queued_cost(conn.queue.back().frame);
    conn.queue.pop_back();
  }
  close_connection(s, conn.id, code);
}

bool send_frame(const std::shared_ptr<ServerState>& s, ConnId id, Frame frame,
                std::function<void()> on_written) {
  auto it = s->conns.find(id);
  if (it == s->conns.end() || !frame) return false;
  Conn& conn = *it->second;
  // Nothing goes out behind the close frame.
  if (conn.close_code) return false;
  // A peer that reads too little for what it is sent: its queue goes and
  // it is closed. One message always fits, however queue_bytes is set.
  const size_t cost = queued_cost(frame);
  if (!conn.queue.empty() && conn.queued_bytes + cost > s->settings.queue_bytes) {
    drop_queue_and_close(s, conn, kClosePolicy);
    return false;
  }
  conn.queued_bytes += cost;
  conn.queue.push_back({std::move(frame), std::move(on_written)});
  conn.wake.cancel();
  return true;
}

void after_read(ServerState& s, ConnId id, std::function<void()> done) {
  auto it = s.conns.find(id);
  if (it == s.conns.end() || !done) return;
  Conn& conn = *it->second;
  // No ping goes out behind the close frame; the connection ends unanswered.
  if (conn.close_code) return;
  conn.want_receipt.push_back(std::move(done));
  conn.wake.cancel();
}

websocket::ping_data ping_payload(uint64_t number) {
  return websocket::ping_data(std::to_string(number));
}

// A pong: the one that answers the ping in flight runs what waited for it.
// Others (a peer may send pongs of its own accord) are passed over.
void on_pong(ServerState& s, const std::shared_ptr<Conn>& conn, std::string_view payload) {
  if (conn->ended || !conn->ping_out) return;
  const websocket::ping_data expected = ping_payload(conn->ping_number);
  if (payload != std::string_view(expected.data(), expected.size())) return;
  conn->ping_out = false;
  std::vector<std::function<void()>> done = std::move(conn->in_ping);
  conn->in_ping.clear();
  if (!conn->want_receipt.empty()) conn->wake.cancel();  // the writer pings again
  for (auto& callback : done) {
    try {
      callback();
    } catch (...) {
      log_exception(fmt::format("connection {}: after_read", conn->id), std::current_exception());
      end_connection(s, conn);
      return;
    }
  }
}

size_t queued_bytes(const ServerState& s, ConnId id) {
  auto it = s.conns.find(id);
  return it == s.conns.end() ? 0 : it->second->queued_bytes;
}

void close_connection(const std::shared_ptr<ServerState>& s, ConnId id, uint16_t code) {
  auto it = s->conns.find(id);
  if (it == s->conns.end() || it->second->close_code) return;
  std::shared_ptr<Conn> conn = it->second;
  conn->close_code = code;
  conn->wake.cancel();
  // A peer that reads nothing would hold the writer inside a write forever.
  conn->close_deadline.expires_after(kClosingLimit);
  conn->close_deadline.async_wait(
      [weak_s = std::weak_ptr<ServerState>(s), weak_c = std::weak_ptr<Conn>(conn)](beast::error_code ec) {
        if (ec) return;
        auto state = weak_s.lock();
        auto c = weak_c.lock();
        if (state && c) end_connection(*state, c);
      });
}

// A message over the limit: the peer hears the close frame 1009 and
// nothing else, so whatever waited for it is dropped.
void refuse_too_big(const std::shared_ptr<ServerState>& s, Conn& conn) {
  drop_queue_and_close(s, conn, kCloseTooBig);
}

// Writes the queue in order, each on_written after its write, a ping
// before the next frame whenever callbacks wait for one (Links::after_read),
// and the close frame once the queue is empty after a close was asked for.
asio::awaitable<void> write_frames(std::shared_ptr<ServerState> s, std::shared_ptr<Ws> ws,
                                   std::shared_ptr<Conn> conn) {
  while (!conn->ended) {
    if (!conn->ping_out && !conn->want_receipt.empty() && !conn->close_code) {
      conn->in_ping = std::move(conn->want_receipt);
      conn->want_receipt.clear();
      conn->ping_out = true;
      auto [ec] = co_await ws->async_ping(ping_payload(++conn->ping_number), use_tuple);
      if (conn->ended) co_return;
      if (ec) {
        log_conn(conn->id, "ping", ec);
        end_connection(*s, conn);
        co_return;
      }
      continue;
    }
    if (!conn->queue.empty()) {
      // Held here too: end_connection may clear the queue during the write.
      Frame frame = conn->queue.front().frame;
      conn->writing = true;
      auto [ec, n] = co_await ws->async_write(asio::buffer(*frame), use_tuple);
      conn->writing = false;
      if (conn->ended) co_return;
      if (ec) {
        log_conn(conn->id, "write", ec);
        end_connection(*s, conn);
        co_return;
      }
      Queued done = std::move(conn->queue.front());
      conn->queue.pop_front();
      conn->queued_bytes -= queued_cost(done.frame);
      if (done.on_written) {
        try {
          done.on_written();
        } catch (...) {
          log_exception(fmt::format("connection {}: on_written", conn->id), std::current_exception());
          end_connection(*s, conn);
          co_return;
        }
      }
      continue;
    }
    if (conn->close_code) {
      auto [ec] = co_await ws->async_close(websocket::close_reason(*conn->close_code), use_tuple);
      if (ec) log_conn(conn->id, "close", ec);
      end_connection(*s, conn);
      co_return;
    }
    conn->wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn->wake.async_wait(use_tuple);
  }
}

// Hands the binary messages to the hub one at a time: the next read starts
// only once the hub is done with the last message.
//
// Once a close frame is out, reading goes on without handing anything over:
// the read in progress is the one that takes the peer's close frame (and
// the rest of a message that was too big), so the closing handshake ends
// cleanly instead of in a reset that could swallow the close frame.
asio::awaitable<void> read_messages(std::shared_ptr<ServerState> s, std::shared_ptr<Ws> ws,
                                    std::shared_ptr<Conn> conn) {
  const size_t max = s->settings.max_message_bytes;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    // One message, never more than max + 1 bytes of it.
    beast::error_code ec;
    bool too_big = false;
    do {
      const size_t piece = std::min(kReadPiece - 1, max - buffer.size()) + 1;
      auto [read_ec, n] = co_await ws->async_read_some(buffer, piece, use_tuple);
      ec = read_ec;
      too_big = !ec && buffer.size() > max;
    } while (!ec && !too_big && !ws->is_message_done());

    if (conn->ended) break;
    if (ec) {
      log_conn(conn->id, "read", ec);
      break;
    }
    if (too_big) {
      refuse_too_big(s, *conn);
      continue;
    }
    // Text messages carry nothing of the protocol.
    if (conn->close_code || !ws->got_binary()) continue;
    const auto data = buffer.cdata();
    const auto* first = static_cast<const uint8_t*>(data.data());
    std::vector<uint8_t> bytes(first, first + data.size());
    try {
      co_await s->hub->on_message(conn->id, std::move(bytes));
    } catch (...) {
      log_exception(fmt::format("connection {}: on_message", conn->id), std::current_exception());
      break;
    }
    if (conn->ended) break;
  }
  end_connection(*s, conn);
}

// Forgets an opening socket when its opening ends, however it ends.
struct OpeningTicket {
  ServerState& s;
  uint64_t key;
  ~OpeningTicket() { s.openings.erase(key); }
};

// Answers a request that opens no WebSocket and ends the connection. A
// body the request may carry is never read: the sending side is shut and
// at most kRequestHeaderLimit more bytes are read and dropped (within the
// opening's time), so that closing with unread bytes does not reset the
// connection before the client has read the answer.
asio::awaitable<void> answer_and_end(Ws& ws, const http::request<http::empty_body>& req,
                                     http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(ws.next_layer(), res, use_tuple);
  if (write_ec) co_return;
  auto& lowest = ws.next_layer().tcp();
  if (ws.next_layer().tls() == nullptr) {
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (size_t dropped = 0; dropped < kRequestHeaderLimit;) {
      auto [read_ec, n] = co_await lowest.async_read_some(asio::buffer(sink), use_tuple);
      if (read_ec) break;
      dropped += n;
    }
  }
}

// The opening (TLS, the upgrade request, the upgrade), then the connection's
// life: on_open, the writer, the reader, on_closed.
asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> s, std::shared_ptr<Ws> ws,
                                       uint64_t opening) {
  auto& lowest = ws->next_layer().tcp();
  {
    OpeningTicket ticket{*s, opening};
    lowest.expires_after(kOpeningLimit);

    if (auto* tls = ws->next_layer().tls()) {
      auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;  // scanners and wrong-protocol clients: not worth a line
    }

    // The header alone: a request with a body (a POST, say) is answered
    // without its body being read.
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    auto [read_ec, read_n] = co_await http::async_read_header(ws->next_layer(), buffer, parser, use_tuple);
    if (read_ec || s->stopping) co_return;
    http::request<http::empty_body> req = parser.release();

    if (req.target() != kPath) {
      co_await answer_and_end(*ws, req, http::status::not_found, "Not found\n");
      lowest.close();
      co_return;
    }
    if (req.method() != http::verb::get) {
      co_await answer_and_end(*ws, req, http::status::method_not_allowed,
                              "The WebSocket at /ws is opened with a GET request.\n");
      lowest.close();
      co_return;
    }

    // Beast answers a request that is no WebSocket upgrade with 400 itself.
    auto [accept_ec] = co_await ws->async_accept(req, use_tuple);
    if (accept_ec || s->stopping) co_return;
    lowest.expires_never();
  }

  // From here Beast's own timer limits the closing handshake; idleness is
  // the hub's business (it knows about pings).
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kClosingLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  // The limit is kept by read_messages, piece by piece: Beast's own would
  // reset the connection while the peer is still sending, and the peer
  // might never see the close frame.
  ws->read_message_max(0);
  ws->binary(true);
  ws->auto_fragment(false);

  beast::error_code peer_ec;
  const tcp::endpoint peer = lowest.socket().remote_endpoint(peer_ec);
  // Gone already: its reads fail at once and end it.
  const std::string source = peer_ec ? std::string("unknown") : source_key(peer);

  auto conn = std::make_shared<Conn>(++s->last_id, s->io.get_executor());
  conn->drop = dropper(ws);
  // Called inside a read of the stream: only bookkeeping and callbacks
  // that queue, never an operation of the stream itself.
  ws->control_callback([weak_s = std::weak_ptr<ServerState>(s), weak_c = std::weak_ptr<Conn>(conn)](
                           websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    auto state = weak_s.lock();
    auto c = weak_c.lock();
    if (state && c) on_pong(*state, c, std::string_view(payload.data(), payload.size()));
  });
  s->conns.emplace(conn->id, conn);

  asio::co_spawn(s->io, write_frames(s, ws, conn), [id = conn->id](std::exception_ptr e) {
    log_exception(fmt::format("connection {}: writer", id), e);
  });
  try {
    s->hub->on_open(conn->id, source);
  } catch (...) {
    log_exception(fmt::format("connection {}: on_open", conn->id), std::current_exception());
    end_connection(*s, conn);
    co_return;
  }
  co_await read_messages(s, ws, conn);
}

template <class... TlsContext>
void start_connection(const std::shared_ptr<ServerState>& s, tcp::socket socket, TlsContext&... tls) {
  auto ws = std::make_shared<Ws>(std::move(socket), tls...);
  const uint64_t opening = ++s->last_opening;
  s->openings.emplace(opening, dropper(ws));
  asio::co_spawn(s->io, serve_connection(s, ws, opening),
                 [](std::exception_ptr e) { log_exception("connection", e); });
}

asio::awaitable<void> accept_connections(std::shared_ptr<ServerState> s) {
  asio::steady_timer pause(s->io);
  while (!s->stopping) {
    auto [ec, socket] = co_await s->acceptor.async_accept(use_tuple);
    if (s->stopping) break;
    if (ec) {
      // Out of descriptors the accept fails every retry: one line a
      // second says so without flooding the log.
      if (auto held = s->accept_log.allow(LogLimit::Clock::now())) {
        log_line(*held == 0 ? fmt::format("accept: {}", ec.message())
                            : fmt::format("accept: {} ({} more since the last line)", ec.message(), *held));
      }
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (s->tls) {
      start_connection(s, std::move(socket), *s->tls);
    } else {
      start_connection(s, std::move(socket));
    }
  }
}

Result<asio::ssl::context> load_tls(const TlsFiles& files) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  ctx.use_certificate_chain_file(files.cert_pem, ec);
  if (ec) {
    return fail(fmt::format("The TLS certificate file {} could not be loaded ({}).", files.cert_pem,
                            ec.message()));
  }
  ctx.use_private_key_file(files.key_pem, asio::ssl::context::pem, ec);
  if (ec) {
    return fail(fmt::format("The TLS key file {} could not be loaded ({}).", files.key_pem,
                            ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return fail(fmt::format("The TLS key file {} does not belong to the certificate in {}.",
                            files.key_pem, files.cert_pem));
  }
  return ctx;
}

Status bind_listener(tcp::acceptor& acceptor, const ListenAddress& listen) {
  const std::string shown = fmt::format("{}:{}", listen.host, listen.port);
  beast::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  auto found = resolver.resolve(listen.host, std::to_string(listen.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return fail(fmt::format("The listen address {} does not resolve ({}).", shown,
                            ec ? ec.message() : "no address"));
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("The relay could not listen on {} ({}).", shown, ec.message()));
  return {};
}

}  // namespace

Result<std::unique_ptr<WsServer>> WsServer::open(asio::io_context& io, ServerOptions options) {
  auto state = std::make_shared<ServerState>(io);
  state->settings = options.settings;
  if (options.tls) {
    QV_ASSIGN(auto ctx, load_tls(*options.tls));
    state->tls.emplace(std::move(ctx));
  }
  QV_TRY(bind_listener(state->acceptor, options.listen));
  return std::unique_ptr<WsServer>(new WsServer(std::move(state)));
}

WsServer::WsServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

WsServer::~WsServer() {
  beast::error_code ignored;
  state_->acceptor.close(ignored);
}

Links WsServer::links() const {
  // Weak: a Links copy that outlives the server finds nothing to act on.
  std::weak_ptr<ServerState> weak = state_;
  Links links;
  links.send = [weak](ConnId id, Frame frame, std::function<void()> on_written) {
    auto s = weak.lock();
    return s && send_frame(s, id, std::move(frame), std::move(on_written));
  };
  links.after_read = [weak](ConnId id, std::function<void()> done) {
    if (auto s = weak.lock()) after_read(*s, id, std::move(done));
  };
  links.queued_bytes = [weak](ConnId id) -> size_t {
    auto s = weak.lock();
    return s ? queued_bytes(*s, id) : 0;
  };
  links.close = [weak](ConnId id, CloseCode code) {
    if (auto s = weak.lock()) close_connection(s, id, static_cast<uint16_t>(code));
  };
  return links;
}

void WsServer::serve(Hub& hub) {
  state_->hub = &hub;
  asio::co_spawn(state_->io, accept_connections(state_),
                 [](std::exception_ptr e) { log_exception("accept", e); });
}

std::string WsServer::local_url() const {
  beast::error_code ec;
  tcp::endpoint local = state_->acceptor.local_endpoint(ec);
  asio::ip::address address = local.address();
  if (address.is_unspecified()) {
    address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  }
  const std::string host =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return fmt::format("{}://{}:{}{}", state_->tls ? "wss" : "ws", host, local.port(), kPath);
}

void WsServer::stop() {
  ServerState& s = *state_;
  if (s.stopping) return;
  s.stopping = true;
  beast::error_code ignored;
  s.acceptor.close(ignored);

  auto openings = std::move(s.openings);
  s.openings.clear();
  for (auto& [key, drop] : openings) drop();

  if (s.hub != nullptr) {
    try {
      s.hub->stop();
    } catch (...) {
      log_exception("hub stop", std::current_exception());
    }
  }
  // Whatever the hub left open goes the same way.
  std::vector<ConnId> left;
  for (const auto& [id, conn] : s.conns) {
    if (!conn->close_code) left.push_back(id);
  }
  for (ConnId id : left) close_connection(state_, id, static_cast<uint16_t>(CloseCode::GoingAway));
}

}  // namespace quorvel::relay::net
