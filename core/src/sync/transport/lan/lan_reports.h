// The runtime's two LAN report queues: events the read pumps accepted
// (bounded, 64, for the whole runtime) and pump failures (bounded, 32).
// A full queue makes the pump wait, which stops its socket's reading
// instead of losing an event; once closed, sends fail and the pumps end.
//
// Thread safety: asynchronous channels, usable from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "sync/transport/slot/lan_links.h"

namespace quorvel::sync::transport {

struct LanReports {
  using InboundChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LanInbound)>;
  using FaultChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LanFault)>;

  explicit LanReports(const boost::asio::any_io_executor& executor)
      : inbound(executor, kInboundSlots), faults(executor, kFaultSlots) {}

  InboundChannel inbound;
  FaultChannel faults;
};

}  // namespace quorvel::sync::transport
