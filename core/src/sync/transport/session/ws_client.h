// The WebSocket client of the server session: one connection to the relay
// and account server, over TCP for "ws://" and over TLS for "wss://".
//
// A wss:// server's certificate is checked against the public roots built
// into the program (never the system's trust store) and against the host of
// the endpoint; tests add their own root through WsOptions.
//
// Messages go out through a bounded queue that a writer drains, so that a
// caller on the runtime's task never waits for the network; a failed write
// is reported as the next item. A caller that may queue many messages at
// once waits with wait_for_room between its steps: the queue then holds at
// most what one step queues beyond kWsSendQueue, and never more than
// kWsSendQueueMax messages. Error texts are Chinese sentences (ws_error_text.h). Messages come in one at a time through
// next(), which waits up to a deadline of the runtime's TimeSource: a wait
// that times out leaves the read in flight, so the next call goes on with
// it and no frame is lost or cut. A message over WsOptions::max_message is
// a read error, and the connection is then over.
//
// Dropping the client closes the connection at once without a closing
// handshake; close() sends a close frame first.
//
// Thread safety: one task uses a client, one call at a time; the network
// work runs on a strand of the executor given to connect, so the executor
// may have several threads. Boost.Beast stays in ws_client.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::transport {

// Largest server message the device reads.
inline constexpr size_t kMaxServerMessage = size_t{1} << 20;
// Client messages queued and not yet written from which the session waits
// (until half are written) before its next step (wait_send_room in
// server_connect.h): a relay window keeps its data in flight to one item,
// so these are control messages and envelopes.
inline constexpr size_t kWsSendQueue = 256;
// The most messages queued at all, whatever the caller: one step of the
// session queues far fewer (the envelopes awaiting the server's answer are
// bounded well below), so reaching it is a runaway and fails the send.
inline constexpr size_t kWsSendQueueMax = 4096;

struct WsOptions {
  size_t max_message = kMaxServerMessage;
  // PEM certificates trusted beside the built-in roots (tests).
  std::vector<std::string> extra_roots_pem;
};

// Whether `pem` holds at least one certificate that extra_roots_pem can
// take.
bool pem_has_certificate(const std::string& pem);

// What next() gives.
namespace ws_item {
struct Binary {
  std::vector<uint8_t> bytes;
};
// A text message, ping or pong: only that a frame came.
struct OtherFrame {};
// The server's close frame.
struct CloseFrame {};
// The stream ended without a close frame.
struct Ended {};
// The client's error text while reading (an oversize message included).
struct ReadError {
  std::string text;
};
// A queued message could not be written: the client's error text.
struct SendError {
  std::string text;
};
struct TimedOut {};
// The runtime's shutdown watch was set.
struct Shutdown {};
}  // namespace ws_item

using WsItem = std::variant<ws_item::Binary, ws_item::OtherFrame, ws_item::CloseFrame, ws_item::Ended,
                            ws_item::ReadError, ws_item::SendError, ws_item::TimedOut, ws_item::Shutdown>;

// What connect gives besides the client.
namespace ws_dial {
struct TimedOut {};
struct Failed {
  std::string text;  // the client's error text
};
struct Shutdown {};
}  // namespace ws_dial

// How wait_for_room ended.
enum class WsRoom {
  Room,      // fewer messages than asked wait to be written
  Gone,      // the connection failed or was dropped: next() reports why
  TimedOut,  // the deadline passed first
  Shutdown,  // the runtime's shutdown watch was set
};

class WsClient;
using WsDial = std::variant<std::unique_ptr<WsClient>, ws_dial::TimedOut, ws_dial::Failed, ws_dial::Shutdown>;

class WsClient {
 public:
  // Resolves, connects, shakes hands (TLS for wss://, then the WebSocket
  // opening handshake with the client's default request) by `deadline`.
  static boost::asio::awaitable<WsDial> connect(boost::asio::any_io_executor executor, std::string endpoint,
                                                WsOptions options, TimeSource time, SteadyTime deadline,
                                                ShutdownWatch& shutdown);

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Queues one binary message. The failure text is the client's own when
  // the connection is gone or closing, or kWsSendQueueMax messages wait.
  Status queue_binary(std::vector<uint8_t> bytes);

  // Messages queued and not yet handed to the socket.
  size_t queued() const;

  // Completes once fewer than `below` queued messages wait to be written
  // (at once when they already do), or the connection is gone, or at
  // `deadline`, or on shutdown. One wait at a time.
  boost::asio::awaitable<WsRoom> wait_for_room(size_t below, SteadyTime deadline, ShutdownWatch& shutdown);

  // The next item, or TimedOut at `deadline`, or Shutdown.
  boost::asio::awaitable<WsItem> next(SteadyTime deadline, ShutdownWatch& shutdown);

  // Drops the connection now; a pending next() gives Ended.
  void abort();

  // Writes what is queued and a close frame, for at most `deadline`, then
  // drops the connection. The outcome is not reported.
  boost::asio::awaitable<void> close(SteadyTime deadline, ShutdownWatch& shutdown);

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The built-in roots: Debian's bundle of Mozilla's public roots (PEM),
// embedded when the program was built.
const std::string& builtin_root_certificates();

}  // namespace quorvel::sync::transport
