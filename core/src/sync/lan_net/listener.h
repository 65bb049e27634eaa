// The shared LAN listener's tasks: binding the one socket on 0.0.0.0, the
// accept loop, and per admitted connection the serve task that drives the
// listener half of the handshake under its time limits and hands the
// authenticated link to the seat's runtime. An inbound connection is never
// answered with an error: every refusal closes the socket, and the outcome
// only decides whether the connection's admission token comes back.
//
// Before a connection is admitted, and before a byte of it is read, its
// local and source addresses must pass inbound_path_allowed against the
// machine's current subnets (loopback only with the test setting).
//
// Thread safety: the tasks run on the shared run time, each connection on a
// strand of its own; the admission table is the only state they share.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "sync/lan_net/lan_admission.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::lan_net {

struct ListenerOptions {
  uint16_t port = kListenPort;  // the preferred port; an ephemeral one when it is taken
  // Serve connections between loopback addresses: for tests only.
  bool allow_loopback_for_tests = false;
  transport::TimeSource time;  // the time limits and the admission's clock
  std::chrono::milliseconds read_limit{2'000};
  std::chrono::milliseconds handshake_limit{10'000};
  std::chrono::milliseconds accept_pause{200};
};

// What a finished listener handshake came to; the serve task keeps the
// token for Failed and for a time-out.
enum class HandshakeOutcome { Adopted, Failed, Abandoned };

// The ListenerStart of the application: binds a TCP listener on
// 0.0.0.0:options.port (an ephemeral port when that fails) on `executor`
// and starts the accept loop there.
ListenerStart tcp_listener_start(boost::asio::any_io_executor executor, ListenerOptions options);

// An admission whose clock is the options' time source and whose listener
// is tcp_listener_start's.
std::shared_ptr<LanAdmission> make_lan_admission(boost::asio::any_io_executor executor, ListenerOptions options);

}  // namespace quorvel::sync::lan_net
