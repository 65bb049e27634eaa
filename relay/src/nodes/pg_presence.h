// Which node each online device is on (relay_presence), and the events
// that follow from it, as nodes.h describes join, leave, tell_roster,
// kick_device and wake_mail. join and leave lock the account's row, the
// lock every roster change takes (store/pg_accounts.h), so an account's
// devices come and go, and its roster changes, in one order over all
// nodes. Each call runs one transient transaction of its own.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

// An Error, not a refusal, when the row of `self` is gone: the other nodes
// took it for dead, and it must register again before it serves devices.
Result<Joined> join(store::pg::Connection& conn, NodeId self, uint64_t session,
                    const std::string& account, const std::string& device);

Result<bool> leave(store::pg::Connection& conn, NodeId self, uint64_t session,
                   const std::string& account, const std::string& device);

Status tell_roster(store::pg::Connection& conn, NodeId self, const std::string& account);

Status kick_device(store::pg::Connection& conn, NodeId self, const std::string& device);

Status wake_mail(store::pg::Connection& conn, NodeId self, std::span<const std::string> devices);

}  // namespace quorvel::relay::nodes::pg
