// The dial task: one per peer a dial round chose. It tries the peer's
// candidate addresses one at a time (2 seconds per connect and per read, 10
// seconds in all), runs the dialer half of the LAN handshake on the first
// that answers, checks that the link may still be used (identity, roster)
// and hands it to the runtime's queue of adopted links without waiting. It
// reports nothing: failures and the time limit end it silently.
//
// Thread safety: each task runs on a strand of its own; its TaskHandle may
// be aborted from any thread.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "sync/lan_net/dialer.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::lan_net {

struct DialOptions {
  transport::TimeSource time;
  std::chrono::milliseconds connect_limit{2'000};
  std::chrono::milliseconds read_limit{2'000};
  std::chrono::milliseconds task_limit{10'000};
};

// The DialerEnv::spawn that starts real dial tasks on `executor`.
DialSpawn dial_task_spawn(boost::asio::any_io_executor executor, DialOptions options);

}  // namespace quorvel::sync::lan_net
