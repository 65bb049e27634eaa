#include "nodes/pg_presence.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "nodes/pg_events.h"
#include "nodes/pg_transient.h"
#include "store/pg_accounts.h"

namespace quorvel::relay::nodes::pg {

using store::pg::boolean;
using store::pg::Connection;
using store::pg::int8;
using store::pg::Rows;
using store::pg::text;
using store::pg::Transaction;

namespace {

// Keeps the row of `self` from being removed by a reaper until the
// transaction ends, so that no presence row is written for a node that is
// gone. Taken before the account's lock, in the order a reaper takes them
// (nodes, then accounts). False when the row is gone already.
Result<bool> hold_node(Connection& conn, NodeId self) {
  QV_ASSIGN(Rows rows,
            conn.exec("SELECT 1 FROM relay_nodes WHERE id = $1 FOR KEY SHARE", {int8(self)}));
  return rows.count() > 0;
}

using store::pg::lock_account;

bool on_roster(const store::Roster& roster, const std::string& device) {
  return std::any_of(roster.devices.begin(), roster.devices.end(),
                     [&](const sync_proto::RosterEntry& entry) { return entry.device == device; });
}

// A Peer event for `device` to every node other than `self` that holds
// another device of the account.
Status tell_peers(Connection& conn, NodeId self, const std::string& account,
                  const std::string& device, bool online) {
  QV_TRY(conn.exec("INSERT INTO relay_events (node, kind, from_node, account, device, flag) "
                   "SELECT DISTINCT node, $1, $2, $3, $4, $5 FROM relay_presence "
                   "WHERE account = $3 AND device <> $4 AND node <> $2 ORDER BY node "
                   "RETURNING pg_notify($6 || node::text, '')",
                   {text(kind_name(EventKind::Peer)), int8(self), text(account), text(device),
                    boolean(online), channel_prefix()}));
  return {};
}

Result<std::vector<Presence>> presence_of(Connection& conn, const std::string& account,
                                          const std::string& except_device) {
  QV_ASSIGN(Rows rows, conn.exec("SELECT device, node FROM relay_presence "
                                 "WHERE account = $1 AND device <> $2 ORDER BY device",
                                 {text(account), text(except_device)}));
  std::vector<Presence> online;
  online.reserve(static_cast<size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) {
    Presence presence;
    QV_ASSIGN(presence.device, rows.text_at(i, 0));
    QV_ASSIGN(presence.node, rows.int_at(i, 1));
    online.push_back(std::move(presence));
  }
  return online;
}

}  // namespace

Result<Joined> join(Connection& conn, NodeId self, uint64_t session, const std::string& account,
                    const std::string& device) {
  Joined joined;
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  QV_ASSIGN(bool node_alive, hold_node(conn, self));
  if (!node_alive) {
    return fail(
        "This relay node was taken for dead by the other nodes, so no device can come "
        "online on it until it registers again.");
  }
  QV_ASSIGN(bool account_exists, lock_account(conn, account));
  // The roster lists the account's live devices; under the lock that
  // removals take, it is the one the device comes online with.
  if (account_exists) {
    QV_ASSIGN(joined.roster, store::pg::roster(conn, account));
  }
  if (!on_roster(joined.roster, device)) {
    joined.refused = true;
    joined.roster = {};
    return joined;  // nothing written; the guard rolls back
  }

  QV_ASSIGN(Rows before,
            conn.exec("SELECT node, conn FROM relay_presence WHERE device = $1", {text(device)}));
  QV_TRY(
      conn.exec("INSERT INTO relay_presence (device, account, node, conn) "
                "VALUES ($1, $2, $3, $4) ON CONFLICT (device) DO UPDATE "
                "SET account = excluded.account, node = excluded.node, conn = excluded.conn",
                {text(device), text(account), int8(self), uint64_bits(session)}));

  if (before.count() == 1) {
    QV_ASSIGN(NodeId old_node, before.int_at(0, 0));
    QV_ASSIGN(uint64_t old_session, uint64_at(before, 0, 1));
    // A session on `self` is the caller's to replace; one elsewhere is
    // closed by its own node.
    if (old_node != self) {
      QV_TRY(insert_event(conn, {.to_node = old_node, .kind = EventKind::Kick, .from_node = self,
                                 .account = account, .device = device, .conn = old_session}));
      joined.moved = true;
    }
  }
  QV_TRY(tell_peers(conn, self, account, device, /*online=*/true));

  QV_ASSIGN(joined.online, presence_of(conn, account, device));
  QV_TRY(tx.commit());
  return joined;
}

Result<bool> leave(Connection& conn, NodeId self, uint64_t session, const std::string& account,
                   const std::string& device) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  QV_TRY(lock_account(conn, account));
  // Only this session's row: a newer session of the device, here or on
  // another node, has replaced it, and its peers never saw the device go.
  QV_ASSIGN(Rows removed,
            conn.exec("DELETE FROM relay_presence WHERE device = $1 AND node = $2 AND conn = $3",
                      {text(device), int8(self), uint64_bits(session)}));
  if (removed.affected() == 0) return false;
  QV_TRY(tell_peers(conn, self, account, device, /*online=*/false));
  QV_TRY(tx.commit());
  return true;
}

Status tell_roster(Connection& conn, NodeId self, const std::string& account) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  QV_TRY(conn.exec("INSERT INTO relay_events (node, kind, from_node, account) "
                   "SELECT DISTINCT node, $1, $2, $3 FROM relay_presence "
                   "WHERE account = $3 AND node <> $2 ORDER BY node "
                   "RETURNING pg_notify($4 || node::text, '')",
                   {text(kind_name(EventKind::Roster)), int8(self), text(account), channel_prefix()}));
  return tx.commit();
}

Status kick_device(Connection& conn, NodeId self, const std::string& device) {
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  QV_TRY(conn.exec("INSERT INTO relay_events (node, kind, from_node, account, device, conn) "
                   "SELECT node, $1, $2, account, device, conn FROM relay_presence "
                   "WHERE device = $3 AND node <> $2 RETURNING pg_notify($4 || node::text, '')",
                   {text(kind_name(EventKind::Kick)), int8(self), text(device), channel_prefix()}));
  return tx.commit();
}

Status wake_mail(Connection& conn, NodeId self, std::span<const std::string> devices) {
  if (devices.empty()) return {};
  QV_ASSIGN(Transaction tx, begin_transient(conn));
  // A device named twice matches its presence row once: one event each.
  QV_TRY(conn.exec("INSERT INTO relay_events (node, kind, from_node, account, device) "
                   "SELECT node, $1, $2, account, device FROM relay_presence "
                   "WHERE device = ANY ($3) AND node <> $2 ORDER BY node, device "
                   "RETURNING pg_notify($4 || node::text, '')",
                   {text(kind_name(EventKind::Mail)), int8(self), store::pg::text_array(devices),
                    channel_prefix()}));
  return tx.commit();
}

}  // namespace quorvel::relay::nodes::pg
