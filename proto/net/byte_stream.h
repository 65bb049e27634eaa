// The byte stream under a WebSocket connection, the relay's and the device
// client's alike: a TCP stream, or TLS over one, chosen when the connection
// is accepted or dialled. The WebSocket code
// and the coroutines over it are compiled once for this one type instead
// of once for each kind of stream; the stream's reads and writes pass their
// handler on type-erased (any_completion_handler, whose memory comes from
// Asio's recycling allocator), one indirect call per read or write.
//
// Beast headers: included only by the files of WebSocket code (the relay's
// net/ws_server.cpp, the device's ws_client.cpp, the tests' and the
// benchmarks' clients and servers).
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvel::net {

// The first pieces of a buffer sequence, as one type for every sequence.
// A read or write of "some" bytes may take fewer than it is given, so the
// pieces past the first kMax are left for the next call.
template <class Buffer>
struct BufferPieces {
  static constexpr size_t kMax = 16;
  std::array<Buffer, kMax> pieces{};
  size_t count = 0;

  const Buffer* begin() const { return pieces.data(); }
  const Buffer* end() const { return pieces.data() + count; }
};

template <class Buffer, class Sequence>
BufferPieces<Buffer> first_pieces(const Sequence& buffers) {
  BufferPieces<Buffer> out;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && out.count < out.kMax; ++it) {
    const Buffer piece(*it);
    if (piece.size() > 0) out.pieces[out.count++] = piece;
  }
  return out;
}

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, size_t)>;

  explicit ByteStream(boost::asio::ip::tcp::socket socket)
      : stream_(std::in_place_index<0>, std::move(socket)) {}
  ByteStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
      : stream_(std::in_place_index<1>, std::move(socket), tls) {}

  executor_type get_executor() { return tcp().get_executor(); }

  // The TCP stream at the bottom (its timeouts, its socket).
  Tcp& tcp() {
    if (Tls* t = tls()) return t->next_layer();
    return std::get<Tcp>(stream_);
  }
  // The TLS stream, or nothing on a plain connection.
  Tls* tls() { return std::get_if<Tls>(&stream_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          start_read(first_pieces<boost::asio::mutable_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          start_write(first_pieces<boost::asio::const_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  void start_read(const BufferPieces<boost::asio::mutable_buffer>& buffers, IoHandler handler);
  void start_write(const BufferPieces<boost::asio::const_buffer>& buffers, IoHandler handler);

  template <class F>
  void visit(F&& f) {
    std::visit(std::forward<F>(f), stream_);
  }
  void teardown(boost::beast::role_type role, boost::beast::error_code& ec);

  // What Beast calls to drop the connection (a timeout, a failed close).
  friend void beast_close_socket(ByteStream& stream) { boost::beast::close_socket(stream.tcp()); }

 private:
  std::variant<Tcp, Tls> stream_;
};

// The WebSocket closing: TLS's close_notify first where there is TLS, then
// the TCP shutdown, as Beast does for each stream on its own. Found by
// Beast through argument-dependent lookup.
inline void teardown(boost::beast::role_type role, ByteStream& stream, boost::beast::error_code& ec) {
  stream.teardown(role, ec);
}

// Not type-erased: Beast's TCP teardown posts its handler with
// blocking.never, which Asio 1.81's type-erased handler executor does not
// offer. It runs once per connection, for the few WebSocket operations that
// end one.
template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.visit([&](auto& layer) { boost::beast::async_teardown(role, layer, std::forward<Handler>(handler)); });
}

}  // namespace quorvel::net
