/*
 * Gives the engine slot a roster, either read back from the database or just received from the
 * server, and returns the gate's outputs side by side with the storage result.
 */
#include "sync/transport/roster_keep.h"

#include "sync/transport/common/stored_roster.h"

namespace quorvel::sync::transport {

RosterApplied restore_roster(EngineSlot& slot, db::Connection& conn, std::string_view account_id,
                             const SharedStatus& status, const EventSender& events) {
  auto roster = roster_to_apply(conn, account_id);
  if (!roster) {
    // Fail closed: a roster that can't be read may have removed anyone.
    const std::vector<sync_proto::RosterEntry> none;
    return {slot.apply_roster(none, status, events), roster.error()};
  }
  return {slot.apply_roster(*roster, status, events), {}};
}

RosterApplied take_server_roster(EngineSlot& slot, db::Connection& conn,
                                 std::string_view account_id,
                                 const std::vector<sync_proto::RosterEntry>& roster,
                                 const SharedStatus& status, const EventSender& events) {
  // Held rather than returned at once, because the gate has to change even when the write fails.
  Status stored = store_roster(conn, account_id, roster);
  return {slot.apply_roster(roster, status, events), std::move(stored)};
}

}  // namespace quorvel::sync::transport
