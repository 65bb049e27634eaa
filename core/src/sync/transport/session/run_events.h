// The run loop's one channel of events and the small tasks that feed it:
// everything the runtime waits for (requests, notices, ticks, frames,
// deadlines, LAN reports) arrives as one event, and the loop takes one at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "sync/transport/boot/boot_jobs.h"
#include "sync/transport/common/roster_sched.h"
#include "sync/transport/common/shutdown_watch.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/lan/lan_reports.h"
#include "sync/transport/session/server_connect.h"
#include "sync/transport/transport.h"

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

// Everything the runtime waits for arrives as one event on one channel,
// from a small task per source; the loop takes one event at a time.
namespace ev {
struct Request {
  Control control;
};
struct ControlClosed {};
struct OpLog {};
struct OpsChanged {};
struct Tick {};
struct Frame {
  uint64_t session = 0;
  WsItem item;
};
struct Connected {
  uint64_t attempt = 0;
  std::shared_ptr<Result<AuthedSocket>> result;
};
struct Deadline {
  uint64_t id = 0;
};
struct Shutdown {};
// A long initial-sync step ended on the blocking pool.
struct BootJob {
  uint64_t session = 0;
  std::shared_ptr<BootJobResult> result;
};
// What a LAN link's read pump accepted, and a pump's failure.
struct LanIn {
  LanInbound inbound;
};
struct LanFaulted {
  LanFault fault;
};
// Links wait in the queue of adopted links.
struct Adopt {};
}  // namespace ev

using Event = std::variant<std::monostate, ev::Request, ev::ControlClosed, ev::OpLog, ev::OpsChanged, ev::Tick,
                           ev::Frame, ev::Connected, ev::Deadline, ev::Shutdown, ev::BootJob, ev::LanIn,
                           ev::LanFaulted, ev::Adopt>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

struct Hub {
  std::shared_ptr<Channel> channel;
  // Set when the runtime's shutdown watch is, or when run ends: every
  // source's wait then ends.
  std::shared_ptr<ShutdownWatch> ended = std::make_shared<ShutdownWatch>();
  uint64_t next_id = 0;

  asio::awaitable<Event> next() {
    std::tuple<boost::system::error_code, Event> got =
        co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(got)) co_return Event(ev::Shutdown{});
    Event event = std::move(std::get<1>(got));
    co_return event;
  }
};

// Callers build the event in a variable of their own first: g++ 12 destroys
// a temporary inside a co_await expression twice.
asio::awaitable<void> post_event(std::shared_ptr<Channel> channel, Event event);

// Returns the control queue's receiving end, which the run loop closes
// when it ends (its pending receive then ends too).
std::shared_ptr<ControlReceiver> start_sources(Hub& hub, Transport& t, EngineSlot& slot,
                                               const asio::any_io_executor& ex);

// A deadline event with a fresh id at `at`; returns the id.
uint64_t arm_deadline(Hub& hub, const Transport& t, const asio::any_io_executor& ex, SteadyTime at);

// Answers a request that cannot be served now with `text`.
void refuse(Control& request, std::string_view text);

// A command's reply as the roster and administration state keep it; left
// unanswered, the command sees its reply closed.
roster::Answer answer_of(Reply<void> reply);

}  // namespace quorvel::sync::transport::run_loop
