// The status change of a retired engine slot (the run loop's retire_all):
// the slot holds no engine and no LAN link any more, so the fields that
// follow the engine and the link table are emptied; everything else (state,
// account, error, warnings, flags, roster) stays as it was.
//
// Runs inside set_status, with the status lock held: it only assigns.
#pragma once

#include "sync/transport/common/sync_status.h"

namespace quorvel::sync::transport {

inline void apply_retired_status(SyncStatus& status) {
  status.lan_peers = 0;
  status.suspended = 0;
  status.frozen.clear();
  status.quarantined.clear();
  status.poison_breaker.reset();
}

}  // namespace quorvel::sync::transport
