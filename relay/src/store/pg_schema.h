// Opening the relay's PostgreSQL database: the connection settings, the
// schema version check and the schema itself. The tables are described in
// pg_schema.cpp.
//
// No state of its own; the connection it returns belongs to the caller and
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "store/pg_connection.h"

namespace quorvel::relay::store::pg {

// The schema version this relay writes (the one row of relay_schema). A
// database of a larger version is refused; a smaller one is migrated step
// by step.
inline constexpr int64_t kSchemaVersion = 3;

// The key of the transaction-level advisory lock that creating or
// migrating the schema runs under, so that several relay processes opening
// one empty database at once create it once. A fixed number of this
// program's own ("qvrelay" in ASCII).
inline constexpr int64_t kSchemaLockKey = 0x7176'7265'6c61'79;

// Connects with `conninfo`, turns on synchronous commit for the session and
// creates or migrates the schema in the connection's default schema
// (search_path). Refuses, changing nothing, a database of a newer schema
// version.
Result<Connection> open_relay_database(const std::string& conninfo);

}  // namespace quorvel::relay::store::pg
