// The per-device session rate counted over all nodes
// (relay_session_starts), as nodes.h describes admit_session.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "nodes/nodes.h"
#include "store/pg_connection.h"

namespace quorvel::relay::nodes::pg {

// The first key of the advisory lock admit_session takes per device (the
// second is the hash of the device id): a fixed number of this program's
// own ("qvss" in ASCII). Two-key locks never meet the one-key schema lock.
inline constexpr int32_t kSessionLockKey = 0x7176'7373;

Result<bool> admit_session(store::pg::Connection& conn, const std::string& device, Millis window,
                           uint32_t limit);

}  // namespace quorvel::relay::nodes::pg
