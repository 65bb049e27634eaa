/*
 * Lets two sessions, on one node or on two, find each other through a slot number, kept as one row
 * of relay_slots. A claim writes the opener's node and session with an end time, a join fills in
 * the joiner's side and hands back the opener's, and a drop deletes the row. Claims and joins
 * treat a row past its end time as absent, so a number can be used again before anything has
 * deleted its row.
 */
#include "nodes/pg_slots.h"

#include "nodes/pg_transient.h"

namespace quorvel::relay::nodes::pg {

using store::pg::Connection;
using store::pg::int8;
using store::pg::Rows;
using store::pg::text;
using store::pg::Transaction;

// The device's limit is checked before the number, so a full device gets DeviceFull even when the
// number is in use as well.
Result<Claim> claim_slot(Connection& conn, uint64_t slot, NodeId self, uint64_t session,
                         const std::string& device, Millis life, uint32_t device_limit) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  // Held to the commit: another node's claim for the device waits here and
  // then counts this one's slot.
  QV_TRY(conn.exec("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))",
                   {int8(kSlotsLockClass), text(device)}));
  QV_ASSIGN(Rows open, conn.exec("SELECT count(*) FROM relay_slots "
                                 "WHERE opener_device = $1 AND expires_at > clock_timestamp()",
                                 {text(device)}));
  QV_ASSIGN(int64_t open_count, open.int_at(0, 0));
  // With a device_limit of 3, two live slots let the claim go on and three refuse it; a limit of 0
  // refuses every claim.
  if (open_count >= static_cast<int64_t>(device_limit)) {
    // Nothing has been written; the commit just ends the transaction and with it the advisory
    // lock.
    QV_TRY(tx.commit());
    return Claim::DeviceFull;
  }
  // An expired slot is dead whether or not its sides have dropped it yet:
  // its row is taken over in place, joiner and all.
  QV_ASSIGN(Rows claimed,
            conn.exec("INSERT INTO relay_slots (number, opener_node, opener_conn, opener_device, expires_at) "
                      "VALUES ($1, $2, $3, $4, clock_timestamp() + $5 * interval '1 millisecond') "
                      "ON CONFLICT (number) DO UPDATE SET opener_node = excluded.opener_node, "
                      "opener_conn = excluded.opener_conn, opener_device = excluded.opener_device, "
                      "joiner_node = NULL, joiner_conn = NULL, expires_at = excluded.expires_at "
                      "WHERE relay_slots.expires_at <= clock_timestamp()",
                      {uint64_bits(slot), int8(self), uint64_bits(session), text(device), millis(life)}));
  QV_TRY(tx.commit());
  // A new row or a takeover of an expired one affects one row. A live row fails the WHERE of the
  // DO UPDATE and affects none, even when the same session holds it.
  return claimed.affected() == 1 ? Claim::Claimed : Claim::InUse;
}

// An empty optional covers a number without a row, an expired slot, one already joined (even by
// this session) and the caller's own slot; the caller cannot tell them apart.
Result<std::optional<SlotSide>> join_slot(Connection& conn, uint64_t slot, NodeId self,
                                          uint64_t session) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  // Node and session are compared as a pair, so an opener cannot join itself, but an equal session
  // number on another node can.
  QV_ASSIGN(Rows joined, conn.exec("UPDATE relay_slots SET joiner_node = $2, joiner_conn = $3 "
                                   "WHERE number = $1 AND joiner_node IS NULL "
                                   "AND expires_at > clock_timestamp() "
                                   "AND NOT (opener_node = $2 AND opener_conn = $3) "
                                   "RETURNING opener_node, opener_conn",
                                   {uint64_bits(slot), int8(self), uint64_bits(session)}));
  std::optional<SlotSide> opener;
  if (joined.count() == 1) {
    SlotSide side;
    QV_ASSIGN(side.node, joined.int_at(0, 0));
    QV_ASSIGN(side.conn, uint64_at(joined, 0, 1));
    opener = side;
  }
  QV_TRY(tx.commit());
  return opener;
}

// A number without a row is a success too, so both sides may drop the slot in either order.
Status drop_slot(Connection& conn, uint64_t slot) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  QV_TRY(conn.exec("DELETE FROM relay_slots WHERE number = $1", {uint64_bits(slot)}));
  return tx.commit();
}

}  // namespace quorvel::relay::nodes::pg
