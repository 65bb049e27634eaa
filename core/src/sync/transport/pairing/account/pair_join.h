// Joining a space to an existing sync account with the pairing code that a
// device of the account shows: the new device's whole part, on a WebSocket
// connection of its own. It checks that the space may join, enters the
// code's slot, runs the joiner over the relayed messages, lets the caller
// approve the offered account and, once the opener says the server has
// registered the new device (its Done), stores the account in the space's
// sync configuration (one transaction) with the opener's server address.
// A run that fails or is abandoned before the Done writes nothing; what
// the server registered is never thrown away after it.
//
// Runs as one task; the space's database lock is held only for the checks
// and for the final write, never across a network wait.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "spaces/shared_handle.h"
#include "sync/transport/session/server_connect.h"

namespace quorvel::sync::transport::account {

inline constexpr std::string_view kJoinPeerEndedText = "配对被对端中止(配对码不对,或对方已关闭)";
inline constexpr std::string_view kJoinBadKeyText = "账户材料 K_acc 长度不对";
inline constexpr std::string_view kJoinTimeoutText = "配对超时(配对码 10 分钟内有效)";

// Called once with the account id the opener grants: nothing to go on, or
// the refusal text.
using AccountCheck = std::function<std::optional<std::string>(const std::string& account_id)>;

// Nothing, or the failure text. `server_url` and `code` as the user typed
// them; the stored server is the opener's. `cancel` ends every wait at
// once (the run then fails and writes nothing).
boost::asio::awaitable<Status> pair_join(ServerDial dial, spaces::SharedConnection db, std::string server_url,
                                         std::string code, AccountCheck account_check, ShutdownWatch& cancel);

}  // namespace quorvel::sync::transport::account
