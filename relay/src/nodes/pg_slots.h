// Pairing slots shared by the nodes (relay_slots), as nodes.h describes
// claim_slot, join_slot and drop_slot. Each decision is one statement on
// the slot's row, so two nodes claiming or joining one number at once get
// one answer each and exactly one of them wins. Expiry is the server's
// clock, never a node's. A claim counts its device's live slots first,
// under a transaction-level advisory lock of the device's (in the
// two-key space, class kSlotsLockClass), so that claims of one device on
// several nodes are counted one after another.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

// The first key of the advisory locks of claim_slot ("slot" in ASCII); the
// second is the device id's hashtext.
inline constexpr int32_t kSlotsLockClass = 0x736c'6f74;

Result<Claim> claim_slot(store::pg::Connection& conn, uint64_t slot, NodeId self, uint64_t session,
                         const std::string& device, Millis life, uint32_t device_limit);

Result<std::optional<SlotSide>> join_slot(store::pg::Connection& conn, uint64_t slot, NodeId self,
                                          uint64_t session);

Status drop_slot(store::pg::Connection& conn, uint64_t slot);

}  // namespace quorvel::relay::nodes::pg
