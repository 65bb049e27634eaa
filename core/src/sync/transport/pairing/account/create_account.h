// Creating a sync account with this space as its first device: a new
// account id, account key and device key, the account registered with the
// relay and account server on a WebSocket connection of its own, then the
// configuration stored (one transaction, the space marked bootstrapped).
// A failed run writes nothing.
//
// Runs as one task; the space's database lock is held only for the checks
// and for the final write, never across a network wait.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "spaces/shared_handle.h"
#include "sync/transport/session/server_connect.h"

namespace quorvel::sync::transport::account {

// The recovery code of the new account key, or the failure text.
// `server_url` is stored as typed; only its normalised form is dialled.
// Each wait for a frame lasts at most dial.timing.auth_frame, the whole
// exchange from the dial at most dial.timing.connect_overall.
boost::asio::awaitable<Result<std::string>> create_account_as(ServerDial dial, spaces::SharedConnection db,
                                                              std::string server_url, ShutdownWatch& cancel);

}  // namespace quorvel::sync::transport::account
