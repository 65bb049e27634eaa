// Running one transaction of the relay's PostgreSQL tables again when the
// server asks for it, shared by the store and the nodes' functions.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include "store/pg_connection.h"

namespace quorvel::relay::store::pg {

// A deadlock or a serialisation failure ends the transaction of one of the
// processes involved, which the server expects to be run again; it wrote
// nothing. Three runs make a repeated loss very unlikely.
inline constexpr int kRuns = 3;

// Calls `call` (one whole transaction on `conn`, returning a Result) up to
// kRuns times while it fails in a way the server asks to retry.
template <class Call>
auto run(Connection& conn, Call&& call) -> decltype(call()) {
  for (int attempt = 1;; ++attempt) {
    // A server that went away and came back costs the call that noticed
    // it, not every call after.
    conn.reset_if_broken();
    conn.clear_failure();
    auto result = call();
    if (result.ok() || attempt == kRuns || !conn.last_failure_is_transient()) return result;
  }
}

}  // namespace quorvel::relay::store::pg
