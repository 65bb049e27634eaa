// The database update hook that wakes a space's runtime on every op-log
// write: installed on the space's only connection when the space is
// activated (and by the join flow on its staging connection).
//
// The hook runs inside SQLite, on the thread that writes, with that
// connection's database lock held; it only raises the notice.
#pragma once

#include <memory>

#include "db/sqlite.h"
#include "sync/transport/common/oplog_notice.h"

namespace quorvel::sync::transport {

// Replaces the connection's update hook (releasing the one before, if any)
// by one that raises `notice` for every row inserted, updated or deleted in
// a table named exactly "oplog", in the main or any attached database.
// Writes to other tables are ignored. The connection keeps the notice alive
// while the hook is installed.
void hook_oplog_writes(db::Connection& conn, std::shared_ptr<OpLogNotice> notice);

}  // namespace quorvel::sync::transport
