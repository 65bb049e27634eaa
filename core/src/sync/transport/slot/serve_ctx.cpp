/*
 * Lets serving code outside the router publish a warning and signal settled batches.
 */
#include "sync/transport/slot/serve_ctx.h"

#include <string>

#include "sync/transport/common/oplog_notice.h"

namespace quorvel::sync::transport {

void ServeCtx::warn(std::string_view text) const {
  set_status(status, events, [&](SyncStatus& record) { record.lan_warning = std::string(text); });
}

void ServeCtx::wake_ops_changed() const {
  // A context without a notice skips this.
  if (ops_changed) ops_changed->raise();
}

}  // namespace quorvel::sync::transport
