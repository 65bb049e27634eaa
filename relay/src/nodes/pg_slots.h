// Pairing slots shared by the nodes (relay_slots), as nodes.h describes
// claim_slot, join_slot and drop_slot. Each decision is one statement on
// the slot's row, so two nodes claiming or joining one number at once get
// one answer each and exactly one of them wins. Expiry is the server's
// clock, never a node's.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

Result<bool> claim_slot(store::pg::Connection& conn, uint64_t slot, NodeId self, uint64_t session,
                        Millis life);

Result<std::optional<SlotSide>> join_slot(store::pg::Connection& conn, uint64_t slot, NodeId self,
                                          uint64_t session);

Status drop_slot(store::pg::Connection& conn, uint64_t slot);

}  // namespace quorvel::relay::nodes::pg
