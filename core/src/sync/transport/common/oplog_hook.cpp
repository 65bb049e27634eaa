/*
 * Turns SQLite's row-change callback into a raise of an OpLogNotice, filtered by table name.
 */
#include "sync/transport/common/oplog_hook.h"

#include <cstring>
#include <utility>

namespace quorvel::sync::transport {

namespace {

// SQLite forbids an update hook to modify the connection that invoked it, so no statement may run
// here.
void on_row_written(void* context, int /*op*/, const char* /*db_name*/, const char* table,
                    sqlite3_int64 /*rowid*/) {
  if (table == nullptr || std::strcmp(table, "oplog") != 0) return;
  static_cast<OpLogNotice*>(context)->raise();
}

}  // namespace

void hook_oplog_writes(db::Connection& conn, std::shared_ptr<OpLogNotice> notice) {
  conn.set_update_hook(&on_row_written, std::move(notice));
}

}  // namespace quorvel::sync::transport
