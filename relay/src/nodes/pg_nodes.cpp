// The PostgreSQL backend of Nodes: one connection, shared by the functions
// of the record, which the nodes' thread calls one at a time. The other
// nodes use the same database at once; what each function locks is in
// pg_presence.h, pg_liveness.h, pg_slots.h and pg_sessions.h.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "nodes/nodes.h"
#include "nodes/pg_events.h"
#include "nodes/pg_liveness.h"
#include "nodes/pg_presence.h"
#include "nodes/pg_sessions.h"
#include "nodes/pg_slots.h"
#include "store/pg_connection.h"
#include "store/pg_retry.h"
#include "store/pg_schema.h"

namespace quorvel::relay::nodes {

using store::pg::run;

// Must give the same text as the SQL `channel_prefix() || node::text` that queue INSERTs notify
// on. For node 7 both are kChannelPrefix followed by "7"; change one alone and the wake-ups go to
// a channel with another name.
std::string channel_of(NodeId node) { return std::string(kChannelPrefix) + std::to_string(node); }

// PostgreSQL reads a bare number here as milliseconds and 0 as no limit at all, hence the floor of
// 1: a stalled_after of 0 or of -5 gives "= 1", while 3000 stays 3000.
std::string stalled_transaction_limit(Millis stalled_after) {
  return "SET idle_in_transaction_session_timeout = " + std::to_string(std::max<int64_t>(stalled_after.count(), 1));
}

Result<Nodes> open_postgres_nodes(const std::string& conninfo, Millis stalled_after) {
  QV_ASSIGN(store::pg::Connection opened, store::pg::open_relay_database(conninfo));
  // Row and advisory locks last until their transaction ends. If this node stalls between two
  // statements, the server closes the session after the limit and rolls back, so the other nodes
  // waiting on those locks can go on.
  QV_TRY(opened.keep_for_session(stalled_transaction_limit(stalled_after)));
  // Closed when the last copy of the record's functions goes away.
  auto conn = std::make_shared<store::pg::Connection>(std::move(opened));

  Nodes nodes;
  // The outer lambda copies the shared_ptr, which keeps the connection open for as long as the
  // function exists. The inner one borrows it and the arguments by reference, so it must not
  // outlive the call.
  nodes.register_node = [conn] { return run(*conn, [&] { return pg::register_node(*conn); }); };
  nodes.beat = [conn](NodeId self) { return run(*conn, [&] { return pg::beat(*conn, self); }); };
  nodes.reap_dead = [conn](NodeId self, Millis dead_after, Millis session_window) {
    return run(*conn, [&] { return pg::reap_dead(*conn, self, dead_after, session_window); });
  };
  nodes.admit_session = [conn](const std::string& device, Millis window, uint32_t limit) {
    return run(*conn, [&] { return pg::admit_session(*conn, device, window, limit); });
  };
  nodes.join = [conn](NodeId self, uint64_t session, const std::string& account,
                      const std::string& device) {
    return run(*conn, [&] { return pg::join(*conn, self, session, account, device); });
  };
  // Needs the same self and session that join was given: the DELETE matches device, node and
  // session together, and on any mismatch removes nothing and returns false.
  nodes.leave = [conn](NodeId self, uint64_t session, const std::string& account,
                       const std::string& device) {
    return run(*conn, [&] { return pg::leave(*conn, self, session, account, device); });
  };
  // The span is only a view, so the caller's events have to stay alive until the call returns.
  nodes.post = [conn](std::span<const Event> events) {
    return run(*conn, [&] { return pg::post_events(*conn, events); });
  };
  nodes.take = [conn](NodeId self, size_t max_rows, size_t max_bytes) {
    return run(*conn, [&] { return pg::take_events(*conn, self, max_rows, max_bytes); });
  };
  nodes.withdraw = [conn](std::span<const int64_t> ids) {
    return run(*conn, [&] { return pg::withdraw_events(*conn, ids); });
  };
  nodes.tell_roster = [conn](NodeId self, const std::string& account) {
    return run(*conn, [&] { return pg::tell_roster(*conn, self, account); });
  };
  // The query skips rows whose node is self, so a session held on this node gets no event and is
  // left to the caller.
  nodes.kick_device = [conn](NodeId self, const std::string& device) {
    return run(*conn, [&] { return pg::kick_device(*conn, self, device); });
  };
  // Devices on self are skipped here too, and an empty span returns before a transaction is begun.
  nodes.wake_mail = [conn](NodeId self, std::span<const std::string> devices) {
    return run(*conn, [&] { return pg::wake_mail(*conn, self, devices); });
  };
  nodes.claim_slot = [conn](uint64_t slot, NodeId self, uint64_t session, const std::string& device,
                            Millis life, uint32_t device_limit) {
    return run(*conn, [&] { return pg::claim_slot(*conn, slot, self, session, device, life, device_limit); });
  };
  nodes.join_slot = [conn](uint64_t slot, NodeId self, uint64_t session) {
    return run(*conn, [&] { return pg::join_slot(*conn, slot, self, session); });
  };
  nodes.drop_slot = [conn](uint64_t slot) {
    return run(*conn, [&] { return pg::drop_slot(*conn, slot); });
  };
  return nodes;
}

}  // namespace quorvel::relay::nodes
