/*
 * Fills WebSocket options from the registry's extra roots and moves them, with a default time
 * source and default timing, into a dial on the caller's executor.
 */
#include "spaces/account_dial.h"

#include <utility>

namespace quorvel::app_lib::spaces {

sync::transport::ServerDial account_dial(const boost::asio::any_io_executor& executor, const Spaces& registry) {
  sync::transport::WsOptions ws;
  ws.extra_roots_pem = registry.extra_roots_pem;
  return sync::transport::ServerDial{executor, sync::transport::TimeSource(), sync::transport::Timing{},
                                     std::move(ws)};
}

}  // namespace quorvel::app_lib::spaces
