#include "nodes/pg_liveness.h"

#include <utility>
#include <vector>

#include "nodes/pg_events.h"
#include "nodes/pg_transient.h"

namespace quorvel::relay::nodes::pg {

using store::pg::Connection;
using store::pg::int8;
using store::pg::int8_array;
using store::pg::Rows;
using store::pg::text;
using store::pg::Transaction;

namespace {

// The nodes other than `self` that have not beaten for `dead_after`,
// locked to the end of the transaction. A row that another reaper (or a
// join on that node) holds is passed over: that reaper acts on it, and a
// node still serving joins is not dead.
Result<std::vector<NodeId>> lock_dead_nodes(Connection& conn, NodeId self, Millis dead_after) {
  QV_ASSIGN(Rows rows, conn.exec("SELECT id FROM relay_nodes WHERE id <> $1 "
                                 "AND beat_at < clock_timestamp() - $2 * interval '1 millisecond' "
                                 "ORDER BY id FOR UPDATE SKIP LOCKED",
                                 {int8(self), millis(dead_after)}));
  return int64s_in(rows);
}

// Removes the dead nodes' presence rows under their accounts' locks, with
// a Peer offline event for each device to every surviving node that holds
// another device of its account.
Status remove_presence(Connection& conn, const store::pg::Param& dead) {
  // Sorted, as every process that locks several accounts takes them.
  QV_TRY(
      conn.exec("SELECT 1 FROM accounts WHERE id IN "
                "(SELECT account FROM relay_presence WHERE node = ANY ($1)) "
                "ORDER BY id FOR UPDATE",
                {dead}));
  // The INSERT still sees the rows its DELETE removes (one snapshot), so
  // the dead nodes are left out of the receivers by name.
  QV_TRY(conn.exec("WITH gone AS ("
                      "  DELETE FROM relay_presence WHERE node = ANY ($1)"
                      "  RETURNING device, account, node"
                      ") "
                      "INSERT INTO relay_events (node, kind, from_node, account, device, flag) "
                      "SELECT DISTINCT p.node, $2, g.node, g.account, g.device, false "
                      "FROM gone g JOIN relay_presence p "
                      "ON p.account = g.account AND p.node <> ALL ($1) "
                      "ORDER BY p.node, g.device RETURNING pg_notify($3 || node::text, '')",
                      {dead, text(kind_name(EventKind::Peer)), channel_prefix()}));
  return {};
}

// Removes the slots a dead node opened or joined, with a PairEnd (left) to
// the other side when that side is on a surviving node.
Status remove_slots(Connection& conn, const store::pg::Param& dead) {
  QV_TRY(
      conn.exec("WITH gone AS ("
                "  DELETE FROM relay_slots"
                "  WHERE opener_node = ANY ($1) OR joiner_node = ANY ($1)"
                "  RETURNING number, opener_node, opener_conn, joiner_node, joiner_conn"
                "), ends AS ("
                "  SELECT number, joiner_node AS other_node, joiner_conn AS other_conn,"
                "         opener_node AS gone_node, opener_conn AS gone_conn"
                "  FROM gone WHERE opener_node = ANY ($1) AND joiner_node IS NOT NULL"
                "  UNION ALL"
                "  SELECT number, opener_node, opener_conn, joiner_node, joiner_conn"
                "  FROM gone WHERE joiner_node = ANY ($1)"
                ") "
                "INSERT INTO relay_events (node, kind, from_node, from_conn, conn, ref, flag) "
                "SELECT other_node, $2, gone_node, gone_conn, other_conn, number, false "
                "FROM ends WHERE other_node <> ALL ($1) ORDER BY number "
                "RETURNING pg_notify($3 || node::text, '')",
                {dead, text(kind_name(EventKind::PairEnd)), channel_prefix()}));
  return {};
}

// Removes every event queued for a node that no longer exists (the nodes
// just removed, and any that an event was posted to after its removal),
// answering each Direct message among them "not_online" to the node of
// its sender, which waits for an answer to every Direct it posted.
Status remove_orphan_events(Connection& conn) {
  QV_TRY(conn.exec("WITH gone AS ("
                      "  DELETE FROM relay_events e"
                      "  WHERE NOT EXISTS (SELECT 1 FROM relay_nodes n WHERE n.id = e.node)"
                      "  RETURNING e.id, e.node, e.kind, e.from_node, e.from_conn, e.ref"
                      ") "
                      "INSERT INTO relay_events (node, kind, from_node, conn, ref, code) "
                      "SELECT g.from_node, $2, g.node, g.from_conn, g.ref, $3 FROM gone g "
                      "WHERE g.kind = $1 "
                      "AND EXISTS (SELECT 1 FROM relay_nodes n WHERE n.id = g.from_node) "
                      "ORDER BY g.id RETURNING pg_notify($4 || node::text, '')",
                      {text(kind_name(EventKind::Direct)), text(kind_name(EventKind::Answer)),
                       text("not_online"), channel_prefix()}));
  return {};
}

}  // namespace

Result<NodeId> register_node(Connection& conn) {
  // One statement with the session's synchronous commit: the id must
  // survive a crash of the server, or the identity could give it out
  // again.
  QV_ASSIGN(Rows rows, conn.exec("INSERT INTO relay_nodes (started_at, beat_at) "
                                 "VALUES (clock_timestamp(), clock_timestamp()) RETURNING id"));
  if (rows.count() != 1) return fail("PostgreSQL registered a relay node without giving its id.");
  return rows.int_at(0, 0);
}

// One statement, which the server commits as it runs it. In a transaction
// of several, a node frozen (stopped, suspended) between its UPDATE and
// its COMMIT would hold its row locked while frozen, and the reapers pass
// over a locked row: it would never be taken for dead. The beat keeps the
// session's synchronous commit: one row, once a beat.
Result<bool> beat(Connection& conn, NodeId self) {
  QV_ASSIGN(Rows beaten, conn.exec("UPDATE relay_nodes SET beat_at = clock_timestamp() "
                                   "WHERE id = $1",
                                   {int8(self)}));
  return beaten.affected() == 1;
}

Result<uint64_t> reap_dead(Connection& conn, NodeId self, Millis dead_after,
                           Millis session_window) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  QV_ASSIGN(std::vector<NodeId> dead, lock_dead_nodes(conn, self, dead_after));
  if (!dead.empty()) {
    const store::pg::Param dead_ids = int8_array(dead);
    QV_TRY(remove_presence(conn, dead_ids));
    QV_TRY(remove_slots(conn, dead_ids));
    QV_TRY(conn.exec("DELETE FROM relay_nodes WHERE id = ANY ($1)", {dead_ids}));
  }
  QV_TRY(remove_orphan_events(conn));
  QV_TRY(
      conn.exec("DELETE FROM relay_session_starts "
                "WHERE at <= clock_timestamp() - $1 * interval '1 millisecond'",
                {millis(session_window)}));
  QV_TRY(tx.commit());
  return static_cast<uint64_t>(dead.size());
}

}  // namespace quorvel::relay::nodes::pg
