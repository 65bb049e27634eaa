// The roster a space runtime's LAN gate holds between server sessions: the
// last one the server sent, kept in sync_meta (stored_roster.h), applied
// when a session ends and when the runtime starts, so a device removed from
// the account can't link over the LAN while the server is unreachable.
// "No roster" (every device allowed) stands only while none was ever
// received for the configuration's account.
//
// Thread safety: as EngineSlot::apply_roster; the caller holds the
// database lock and neither the gate's nor the status lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/transport/slot/engine_slot.h"

namespace quorvel::sync::transport {

struct RosterApplied {
  engine::Outputs outputs;  // what the gate change made, for the caller to dispatch
  Status stored;            // the store's read or write failure, for the status
};

// When the runtime starts and when a server session ends: applies the
// stored roster of `account_id`, or no roster when none was stored for
// it. A damaged stored row allows no device (an empty roster) and is the
// `stored` error; the server's next roster replaces it.
RosterApplied restore_roster(EngineSlot& slot, db::Connection& conn, std::string_view account_id,
                             const SharedStatus& status, const EventSender& events);

// A newer roster from the server: stores it for `account_id`, then applies
// it. A failed store still applies it (the session's gate follows the
// server) and is the `stored` error.
RosterApplied take_server_roster(EngineSlot& slot, db::Connection& conn,
                                 std::string_view account_id,
                                 const std::vector<sync_proto::RosterEntry>& roster,
                                 const SharedStatus& status, const EventSender& events);

}  // namespace quorvel::sync::transport
