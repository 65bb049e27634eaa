// How the shell's account connections (creating an account, joining one by
// code) reach the server: the product's durations on real time, trusting
// the registry's test roots as the space runtimes do.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "spaces/space_registry.h"
#include "sync/transport/session/server_connect.h"

namespace quorvel::app_lib::spaces {

sync::transport::ServerDial account_dial(const boost::asio::any_io_executor& executor, const Spaces& registry);

}  // namespace quorvel::app_lib::spaces
