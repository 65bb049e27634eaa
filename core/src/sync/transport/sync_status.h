// The status record of one space's sync, as the pages are shown it. The
// fields here are the ones the board column gate reads: this device's id in
// the account and the account's device roster as the server last reported
// it. The routing and status code grows the record.
//
// A plain value with no lock of its own: a space's runtime keeps its status
// behind the runtime's status mutex, and readers copy what they need out
// under that mutex.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync_proto/roster_entry.h"

namespace quorvel::sync::transport {

struct SyncStatus {
  // This device's id in the sync account; absent until it is known.
  std::optional<std::string> device_id;
  // The account's devices as the server last reported them; absent until
  // the first report.
  std::optional<std::vector<sync_proto::RosterEntry>> roster;
};

}  // namespace quorvel::sync::transport
