// The last roster the server sent, kept in sync_meta under "lan_roster"
// with the account id it belongs to, so the LAN roster gate holds it while
// the server is unreachable and across restarts instead of allowing every
// device again. The row is JSON: {"account_id": …, "roster": [{"device":
// …, "admin": …}, …]}, in the server's order.
//
// Runs on the space's connection with its database lock held by the
// caller. Failures are complete sentences or the database's text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync_proto/roster_entry.h"

namespace quorvel::sync::transport {

// Replaces the stored roster with the server's, for `account_id`.
Status store_roster(db::Connection& conn, std::string_view account_id,
                    const std::vector<sync_proto::RosterEntry>& roster);

// The roster the gate applies while no session has sent one: the stored
// roster when it belongs to `account_id`; nullopt (no roster known, every
// device allowed) when none was ever stored for that account. A damaged
// row is an error; the caller then allows no device.
Result<std::optional<std::vector<sync_proto::RosterEntry>>> roster_to_apply(
    db::Connection& conn, std::string_view account_id);

}  // namespace quorvel::sync::transport
