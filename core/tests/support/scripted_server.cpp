// The core tests' one translation unit of Beast headers on the server side.
#include "support/scripted_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "net/byte_stream.h"
#include "sync_proto/decode_client.h"
#include "sync_proto/encode_server.h"

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// One stream type for ws:// and wss://, as the client's.
using Ws = websocket::stream<net::ByteStream>;

std::vector<uint8_t> script_nonce() { return {0x6e, 0x6f, 0x6e, 0x63, 0x65}; }

struct ScriptConn::Impl {
  explicit Impl(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::unique_ptr<Ws> ws;
  bool gone = false;
  // A read left pending by a time-out goes on at the next call.
  bool reading = false;
  bool read_done = false;
  beast::error_code read_ec;
  beast::flat_buffer buffer;

  bool run_until(const bool& done, Clock::time_point deadline) {
    while (!done) {
      if (io.stopped()) io.restart();
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      io.run_one_for(left);
    }
    return true;
  }

  // Closes the connection and runs the handler of an operation left
  // pending until it has had its say: it writes to `done` and to what sits
  // beside it (a caller's locals, or this record), which must outlive it.
  // Closing the socket ends every pending operation at once.
  void abandon(const bool& done) {
    ws.reset();
    gone = true;
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }

  // Waits for an operation as run_until does; at the deadline the
  // connection is given up, the operation ended with it.
  bool wait_or_abandon(const bool& done) {
    if (run_until(done, Clock::now() + std::chrono::seconds(5))) return true;
    abandon(done);
    return false;
  }

  // Before the record goes: a read a time-out left pending refers to it.
  void end() {
    if (reading) abandon(read_done);
    ws.reset();
  }

  bool write(asio::const_buffer bytes, bool binary) {
    if (gone) return false;
    bool done = false;
    beast::error_code ec;
    ws->binary(binary);
    ws->async_write(bytes, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!wait_or_abandon(done) || ec) gone = true;
    return !gone;
  }

  // One whole message, or nothing at the deadline (the read stays pending).
  std::optional<std::vector<uint8_t>> read(Clock::time_point deadline) {
    if (gone) return std::nullopt;
    if (!reading) {
      reading = true;
      read_done = false;
      buffer.clear();
      ws->async_read(buffer, [this](beast::error_code e, size_t) {
        read_ec = e;
        read_done = true;
      });
    }
    if (!run_until(read_done, deadline)) return std::nullopt;
    reading = false;
    if (read_ec) {
      gone = true;
      return std::nullopt;
    }
    const auto* data = static_cast<const uint8_t*>(buffer.data().data());
    return std::vector<uint8_t>(data, data + buffer.size());
  }
};

bool ScriptConn::send(const sync_proto::ServerMsg& msg) { return send_bytes(sync_proto::encode_server(msg)); }
bool ScriptConn::send_bytes(const std::vector<uint8_t>& bytes) {
  return impl_.write(asio::buffer(bytes), true);
}
bool ScriptConn::send_text(const std::string& text) { return impl_.write(asio::buffer(text), false); }
bool ScriptConn::ping() {
  if (impl_.gone) return false;
  bool done = false;
  beast::error_code ec;
  impl_.ws->async_ping({}, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!impl_.wait_or_abandon(done) || ec) impl_.gone = true;
  return !impl_.gone;
}

std::optional<sync_proto::ClientMsg> ScriptConn::recv(std::chrono::milliseconds limit) {
  auto bytes = impl_.read(Clock::now() + limit);
  if (!bytes) return std::nullopt;
  auto decoded = sync_proto::decode_client(*bytes);
  if (auto* msg = std::get_if<sync_proto::ClientMsg>(&decoded)) return std::move(*msg);
  return std::nullopt;
}

void ScriptConn::close() {
  if (impl_.gone) return;
  bool done = false;
  impl_.ws->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  impl_.wait_or_abandon(done);
  impl_.gone = true;
}

bool ScriptConn::gone() const { return impl_.gone; }

bool ScriptConn::client_gone(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!impl_.gone) {
    if (!impl_.read(deadline) && !impl_.gone) return false;
  }
  return true;
}

struct ScriptedServer::Impl {
  Script script;
  ScriptedServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::string url;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  size_t accepted = 0;  // guarded by mutex

  void serve() {
    while (!stopping) {
      tcp::socket socket(io);
      bool done = false;
      beast::error_code ec;
      acceptor.async_accept(socket, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      while (!done) {
        if (io.stopped()) io.restart();
        io.run_one();
      }
      if (ec || stopping) return;
      ScriptConn::Impl conn(io);
      if (options.tls) {
        conn.ws = std::make_unique<Ws>(std::move(socket), tls);
        bool shaken = false;
        conn.ws->next_layer().tls()->async_handshake(asio::ssl::stream_base::server, [&](beast::error_code e) {
          ec = e;
          shaken = true;
        });
        if (!conn.wait_or_abandon(shaken) || ec) continue;
      } else {
        conn.ws = std::make_unique<Ws>(std::move(socket));
      }
      bool upgraded = false;
      conn.ws->async_accept([&](beast::error_code e) {
        ec = e;
        upgraded = true;
      });
      if (!conn.wait_or_abandon(upgraded) || ec) continue;
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      changed.notify_all();
      ScriptConn driver(conn);
      script(driver);
      // The connection ends with the script (a TCP close, no close frame).
      conn.end();
    }
  }
};

ScriptedServer::ScriptedServer(Script script, ScriptedServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls.use_certificate_chain(asio::buffer(impl_->options.tls->first));
    impl_->tls.use_private_key(asio::buffer(impl_->options.tls->second), asio::ssl::context::pem);
  }
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  if (impl_->options.small_buffers) {
    // Set before listen: accepted sockets inherit both, and the segment
    // size is offered in the handshake.
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(1024));
    const int segment = 1024;
    ::setsockopt(impl_->acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  impl_->acceptor.listen();
  impl_->url = std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" +
               std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws";
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ScriptedServer::~ScriptedServer() {
  impl_->stopping = true;
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->thread.join();
}

const std::string& ScriptedServer::url() const { return impl_->url; }

size_t ScriptedServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool ScriptedServer::wait_accepted(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted >= count; });
}

}  // namespace quorvel::testing
