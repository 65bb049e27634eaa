// The byte stream's operations, each compiled once per kind of stream.
#include "net/byte_stream.h"

#include <boost/asio/bind_executor.hpp>

namespace quorvel::net {

// The handlers are bound to the stream's executor, the one every handler of
// a connection runs on: Beast's streams post with blocking.never, which the
// executor of Asio 1.81's type-erased handler does not offer.
void ByteStream::start_read(const BufferPieces<boost::asio::mutable_buffer>& buffers, IoHandler handler) {
  std::visit([&](auto& stream) { stream.async_read_some(buffers, boost::asio::bind_executor(get_executor(), std::move(handler))); }, stream_);
}

void ByteStream::start_write(const BufferPieces<boost::asio::const_buffer>& buffers, IoHandler handler) {
  std::visit([&](auto& stream) { stream.async_write_some(buffers, boost::asio::bind_executor(get_executor(), std::move(handler))); }, stream_);
}

void ByteStream::teardown(boost::beast::role_type role, boost::beast::error_code& ec) {
  std::visit([&](auto& stream) { boost::beast::teardown(role, stream, ec); }, stream_);
}

}  // namespace quorvel::net
