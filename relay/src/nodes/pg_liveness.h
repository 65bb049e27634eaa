// The nodes' rows (relay_nodes): a node's birth, its beats, and its
// removal with what it held once it has stopped beating, as nodes.h
// describes register_node, beat and reap_dead.
//
// A reaper locks the rows of the nodes it removes (skipping those another
// reaper holds), then the accounts whose devices they held, sorted; join
// takes its node's row and then one account in the same order, so neither
// waits for the other in a circle.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

Result<NodeId> register_node(store::pg::Connection& conn);

Result<bool> beat(store::pg::Connection& conn, NodeId self);

Result<uint64_t> reap_dead(store::pg::Connection& conn, NodeId self, Millis dead_after,
                           Millis session_window);

}  // namespace quorvel::relay::nodes::pg
