// The benchmarks' one translation unit of Beast headers: the pipelined
// client connections of a WsLoop and the bare echo server. Both speak over
// the shared byte stream (proto/net/byte_stream.h), as the relay and the
// clients do, so that the WebSocket code is compiled for one stream type,
// whose reads and writes are compiled once in its library.
#include "relay_bench_ws.h"

#include <pthread.h>
#include <time.h>

#include <deque>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/byte_stream.h"

namespace quorvel::bench_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// TCP connect and upgrade together, on loopback.
constexpr auto kDialLimit = std::chrono::seconds(10);
// Larger than any message of the benchmarks (a 256 KiB blob in a Send).
constexpr size_t kMessageMax = 4 << 20;

using Ws = websocket::stream<net::ByteStream>;

struct Url {
  tcp::endpoint endpoint;
  std::string host;  // for the Host header: as the URL wrote it
  std::string target;
};

Result<Url> parse_url(const std::string& text) {
  const auto not_a_url = [&] {
    return fail("\"" + text + "\" is not a ws://ADDRESS:PORT/PATH URL with a numeric address.");
  };
  constexpr std::string_view kScheme = "ws://";
  if (text.rfind(kScheme, 0) != 0) return not_a_url();
  const std::string rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  Url url;
  url.host = rest.substr(0, slash);
  url.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = url.host.rfind(':');
  if (colon == std::string::npos) return not_a_url();
  std::string address = url.host.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  const std::string port = url.host.substr(colon + 1);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return not_a_url();
  }
  url.endpoint = tcp::endpoint(ip, static_cast<uint16_t>(std::stoul(port)));
  return url;
}

}  // namespace

struct WsConnState {
  WsConnState(asio::io_context& io, OnMessage handler)
      : ws(tcp::socket(io)), on_message(std::move(handler)) {}

  Ws ws;
  OnMessage on_message;
  std::deque<std::vector<uint8_t>> queue;  // the front one is being written, or next
  size_t queued_bytes = 0;
  bool open = false;     // the handshake is done
  bool writing = false;  // a write or the close is under way
  bool closing = false;  // close() was called
  bool close_sent = false;
  bool ended = false;
  std::string error;
};

struct WsLoopState {
  explicit WsLoopState(size_t chunk) : mask_chunk_bytes(chunk) {}
  asio::io_context io{1};
  const size_t mask_chunk_bytes;
};

namespace {

void end_connection(WsConnState& c, std::string error) {
  if (c.ended) return;
  c.ended = true;
  c.open = false;
  c.error = std::move(error);
  c.queue.clear();
  c.queued_bytes = 0;
  beast::error_code ignored;
  c.ws.next_layer().tcp().socket().close(ignored);
}

void fail_connection(WsConnState& c, std::string_view step, const beast::error_code& ec) {
  end_connection(c, std::string(step) + ": " + ec.message());
}

// Writes the queue in order, one message at a time (Beast allows one write
// in flight), and the close frame once the queue is empty after close().
void write_next(const std::shared_ptr<WsConnState>& c) {
  if (!c->open || c->writing) return;
  if (c->queue.empty()) {
    if (!c->closing || c->close_sent) return;
    c->close_sent = true;
    c->writing = true;
    // Beast completes the close once the server's close frame is in; the
    // reader waiting meanwhile ends with it.
    c->ws.async_close(websocket::close_code::normal, [c](beast::error_code ec) {
      c->writing = false;
      if (ec) {
        fail_connection(*c, "close", ec);
      } else {
        end_connection(*c, "");
      }
    });
    return;
  }
  c->writing = true;
  c->ws.async_write(asio::buffer(c->queue.front()), [c](beast::error_code ec, size_t) {
    c->writing = false;
    if (c->ended) return;
    if (ec) {
      fail_connection(*c, "write", ec);
      return;
    }
    c->queued_bytes -= c->queue.front().size();
    c->queue.pop_front();
    write_next(c);
  });
}

asio::awaitable<void> run_connection(std::shared_ptr<WsConnState> c, Url url, size_t mask_chunk_bytes) {
  auto& stream = c->ws.next_layer().tcp();
  stream.expires_after(kDialLimit);
  auto [connect_ec] = co_await stream.async_connect(url.endpoint, use_tuple);
  if (connect_ec) {
    fail_connection(*c, "connect", connect_ec);
    co_return;
  }
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  auto [handshake_ec] = co_await c->ws.async_handshake(url.host, url.target, use_tuple);
  if (handshake_ec) {
    fail_connection(*c, "handshake", handshake_ec);
    co_return;
  }
  stream.expires_never();
  c->ws.binary(true);
  c->ws.auto_fragment(false);
  c->ws.write_buffer_bytes(mask_chunk_bytes);
  c->ws.read_message_max(kMessageMax);
  c->open = !c->ended;
  write_next(c);

  beast::flat_buffer buffer;
  while (!c->ended) {
    auto [read_ec, n] = co_await c->ws.async_read(buffer, use_tuple);
    if (c->ended) co_return;
    // The server's close frame, or the end of our own closing handshake.
    if (read_ec == websocket::error::closed || (c->close_sent && read_ec == asio::error::operation_aborted)) {
      end_connection(*c, "");
      co_return;
    }
    if (read_ec) {
      fail_connection(*c, "read", read_ec);
      co_return;
    }
    if (c->ws.got_binary() && c->on_message) {
      const auto data = buffer.cdata();
      c->on_message(std::span(static_cast<const uint8_t*>(data.data()), data.size()));
    }
    buffer.consume(buffer.size());
  }
}

}  // namespace

bool WsConn::open() const { return state_ && state_->open; }

bool WsConn::ended() const { return !state_ || state_->ended; }

const std::string& WsConn::error() const {
  static const std::string kNone;
  return state_ ? state_->error : kNone;
}

void WsConn::send(std::vector<uint8_t> frame) {
  if (!state_ || state_->ended || state_->closing) return;
  state_->queued_bytes += frame.size();
  state_->queue.push_back(std::move(frame));
  write_next(state_);
}

size_t WsConn::queued_bytes() const { return state_ ? state_->queued_bytes : 0; }

void WsConn::on_message(OnMessage handler) {
  if (state_) state_->on_message = std::move(handler);
}

void WsConn::close() {
  if (!state_ || state_->ended || state_->closing) return;
  state_->closing = true;
  if (!state_->open) {
    // Still dialing: nothing was said yet, so nothing needs a goodbye.
    end_connection(*state_, "");
    return;
  }
  write_next(state_);
}

WsLoop::WsLoop(size_t mask_chunk_bytes) : state_(std::make_unique<WsLoopState>(mask_chunk_bytes)) {}

WsLoop::~WsLoop() = default;

Result<WsConn> WsLoop::dial(const std::string& url, OnMessage on_message) {
  QV_ASSIGN(Url parsed, parse_url(url));
  auto c = std::make_shared<WsConnState>(state_->io, std::move(on_message));
  asio::co_spawn(state_->io, run_connection(c, std::move(parsed), state_->mask_chunk_bytes),
                 [c](std::exception_ptr e) {
                   if (e) end_connection(*c, "an exception in the client");
                 });
  return WsConn(std::move(c));
}

bool WsLoop::run_until(const std::function<bool()>& done, Millis limit) {
  const auto deadline = Clock::now() + limit;
  asio::io_context& io = state_->io;
  while (!done()) {
    if (io.stopped()) io.restart();
    // None run: either the limit has passed or nothing is left to wait for.
    if (io.run_one_until(deadline) == 0) return done();
  }
  return true;
}

struct EchoServerState {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;  // set before the thread starts
  std::thread thread;
};

namespace {

asio::awaitable<void> echo(Ws ws) {
  auto [accept_ec] = co_await ws.async_accept(use_tuple);
  if (accept_ec) co_return;
  ws.read_message_max(kMessageMax);
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (read_ec) co_return;
    ws.binary(ws.got_binary());
    auto [write_ec, m] = co_await ws.async_write(buffer.data(), use_tuple);
    if (write_ec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> accept_echoes(EchoServerState& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(s.io, echo(Ws(std::move(socket))), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<EchoServer>> EchoServer::start() {
  auto s = std::make_unique<EchoServerState>();
  beast::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  s->acceptor.open(loopback.protocol(), ec);
  if (!ec) s->acceptor.bind(loopback, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec) return fail("The echo server could not listen on 127.0.0.1 (" + ec.message() + ").");
  asio::co_spawn(s->io, accept_echoes(*s), asio::detached);
  s->thread = std::thread([io = &s->io] { io->run(); });
  return std::unique_ptr<EchoServer>(new EchoServer(std::move(s)));
}

EchoServer::EchoServer(std::unique_ptr<EchoServerState> state) : state_(std::move(state)) {}

EchoServer::~EchoServer() {
  // The sessions still running are dropped with the io_context.
  asio::post(state_->io, [s = state_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    s->io.stop();
  });
  state_->thread.join();
}

double EchoServer::cpu_seconds() const {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(state_->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) {
    return 0;
  }
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

std::string EchoServer::url() const { return "ws://127.0.0.1:" + std::to_string(state_->port) + "/"; }

}  // namespace quorvel::bench_support
