// The socket side of the LAN code, kept out of every header that does not
// do socket I/O itself: the stream of a LAN connection (what an AdoptedLink
// carries), one framed LanWire read or written on it, and a deadline that
// cancels the stream's pending operation when it passes.
//
// Thread safety: a LanStream and its deadlines belong to one task and are
// touched only on the socket's executor (a strand of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "sync/lan/lan_wire.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::lan_net {

// Completion token of the LAN tasks: errors as values, never thrown.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct LanStream {
  explicit LanStream(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  bool aborted = false;  // set by the task's abort, on the socket's executor
};

// One length-prefixed frame: the 4-byte length, checked against the stage
// limit before any body byte is read, then the body, which a Frame keeps
// as its blob (no second copy). Errors are texts: "读长度前缀:…",
// "读帧体:…" or the LanError's text.
boost::asio::awaitable<Result<lan::LanWire>> read_wire(boost::asio::ip::tcp::socket& socket, bool authed);
// A Frame goes out as frame_head and its blob in one gathered write, other
// messages as frame_bytes. "写帧:…" on an I/O error, or the encoder's error
// text.
boost::asio::awaitable<Status> write_wire(boost::asio::ip::tcp::socket& socket, const lan::LanWire& frame);

// Cancels the stream's pending operations when `at` passes, unless the
// deadline was dropped first; dropping it releases its timer. Create and
// drop it on the stream's executor.
class Deadline {
 public:
  Deadline(const transport::TimeSource& time, transport::SteadyTime at, const std::shared_ptr<LanStream>& stream);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool passed = false;
    bool dropped = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<transport::ShutdownWatch> stop_ = std::make_shared<transport::ShutdownWatch>();
};

// The abort action of a task that owns `stream`: posted to its executor,
// marks it aborted and closes it, so its pending operation ends at once.
std::function<void()> abort_stream(const std::shared_ptr<LanStream>& stream);

}  // namespace quorvel::sync::lan_net
