/*
 * Reads and writes single length-prefixed LanWire messages on a TCP socket, and gives a task two
 * ways of being cut short. read_wire takes the prefix, has the declared length checked, then reads
 * exactly that many bytes and decodes them; write_wire encodes and sends. Deadline and
 * abort_stream both cancel the socket's pending operation, which then ends with an error, and each
 * leaves a flag so the task can tell which of them acted.
 */
#include "sync/lan_net/lan_stream.h"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace quorvel::sync::lan_net {
namespace asio = boost::asio;
asio::awaitable<Result<lan::LanWire>> read_wire(asio::ip::tcp::socket& socket, bool authed) {
  std::array<uint8_t, 4> prefix{};
  auto [prefix_error, prefix_n] = co_await asio::async_read(socket, asio::buffer(prefix), use_tuple);
  if (prefix_error) co_return fail(fmt::format("读长度前缀:{}", prefix_error.message()));
  // Big-endian: the bytes 00 00 01 02 declare a body of 256 + 2 = 258 bytes.
  const uint32_t declared = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                            (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  // Must come before the body buffer is allocated: the peer chooses this number, and four bytes
  // can ask for almost 4 GiB.
  if (auto checked = lan::check_declared_length(declared, authed); !checked) {
    co_return fail(checked.error().text());
  }
  std::vector<uint8_t> body(declared);
  auto [body_error, body_n] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
  if (body_error) co_return fail(fmt::format("读帧体:{}", body_error.message()));
  // The body becomes a Frame's blob as it is, not copied again.
  auto decoded = lan::decode_owned_wire(std::move(body), authed);
  if (!decoded) co_return fail(decoded.error().text());
  co_return std::move(decoded).value();
}

asio::awaitable<Status> write_wire(asio::ip::tcp::socket& socket, const lan::LanWire& frame) {
  if (const auto* f = std::get_if<lan::LanWire::Frame>(&frame.body)) {
    // The bytes before the blob, then the blob where it lies: a large blob
    // is not copied into a frame buffer first.
    auto head = lan::frame_head(*f);
    if (!head) co_return fail(head.error().text());
    // These buffers only point at head and at the caller's frame, so both must stay alive until
    // the write completes.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(*head), asio::buffer(f->blob)};
    auto [error, n] = co_await asio::async_write(socket, parts, use_tuple);
    if (error) co_return fail(fmt::format("写帧:{}", error.message()));
    co_return Status{};
  }
  auto bytes = lan::frame_bytes(frame);
  if (!bytes) co_return fail(bytes.error().text());
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(*bytes), use_tuple);
  if (error) co_return fail(fmt::format("写帧:{}", error.message()));
  co_return Status{};
}

Deadline::Deadline(const transport::TimeSource& time, transport::SteadyTime at,
                   const std::shared_ptr<LanStream>& stream) {
  time.async_wait_until(at, *stop_,
                        asio::bind_executor(stream->socket.get_executor(),
                                            [state = state_, stop = stop_, stream](transport::Wake wake) {
                                              // A timer that has fired may already be queued when
                                              // the Deadline is destroyed; dropped then keeps it
                                              // from cancelling an operation begun later on the
                                              // same stream. The state is shared because this
                                              // handler can outlive the Deadline.
                                              if (wake != transport::Wake::Ready || state->dropped) return;
                                              state->passed = true;
                                              boost::system::error_code ignored;
                                              stream->socket.cancel(ignored);
                                            }));
}

Deadline::~Deadline() {
  state_->dropped = true;
  stop_->request();
}

std::function<void()> abort_stream(const std::shared_ptr<LanStream>& stream) {
  return [stream] {
    asio::post(stream->socket.get_executor(), [stream] {
      stream->aborted = true;
      boost::system::error_code ignored;
      stream->socket.cancel(ignored);
      stream->socket.close(ignored);
    });
  };
}

}  // namespace quorvel::sync::lan_net
