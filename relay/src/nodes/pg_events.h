// The queue of events from node to node (relay_events), as nodes.h
// describes post, take and withdraw, and the names the kinds are stored
// under. Each call runs one transient transaction of its own; a node is
// woken when rows for it commit.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

// The name a kind is stored under. Names rather than the enum's numbers,
// so that reordering EventKind never changes what a stored row means.
const char* kind_name(EventKind kind);
std::optional<EventKind> kind_named(std::string_view name);

// Inserts one event into the open transaction and returns its id; its node
// is woken when the transaction commits.
Result<int64_t> insert_event(store::pg::Connection& conn, const Event& event);

Result<std::vector<int64_t>> post_events(store::pg::Connection& conn,
                                         std::span<const Event> events);

Result<std::vector<Event>> take_events(store::pg::Connection& conn, NodeId self, size_t max_rows,
                                       size_t max_bytes);

Result<std::vector<int64_t>> withdraw_events(store::pg::Connection& conn,
                                             std::span<const int64_t> ids);

}  // namespace quorvel::relay::nodes::pg
