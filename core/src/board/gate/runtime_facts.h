// The three facts of a space's sync state that the board column gate decides
// on, read from the running system at one moment: whether any sync
// configuration is being changed, whether the space's runtime has a sync
// engine, and whether every peer of the account has announced support for
// board columns.
//
// Observing reads the supervisor's configuration-change flag, then what the
// supervisor holds for the space. The caller looks the space up in the
// supervisor (no slot: its runtime has fully exited or never ran; a slot
// whose runtime can't be had: starting, stopping, resetting or unknown; or
// the running runtime) and passes the answer as a SpaceSlot, or hands the
// supervisor itself to the overload that does the lookup.
//
// Thread safety: observe takes the runtime's status mutex for the time of a
// copy, releases it, and only then asks the peer-capability table (which has
// its own mutex). The flags are atomics read once each. The facts are a plain
// value, read once before an operation and not read again within it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/engine/peer_caps.h"
#include "sync/transport/common/flags.h"
#include "sync/transport/common/sync_status.h"
#include "sync_proto/roster_entry.h"

namespace quorvel::sync::supervisor {
class SpaceSupervisor;
}

namespace quorvel::board::gate {

// The parts of a running space runtime that observing reads. The runtime
// owns them and outlives the observation.
struct RuntimeView {
  const sync::transport::EngineFlag& engine;
  std::mutex& status_mutex;
  const sync::transport::SyncStatus& status;  // guarded by status_mutex
  const sync::engine::PeerCaps& peer_caps;
};

// The supervisor holds no slot for the space.
struct NoSlot {};
// The space has a slot, but its runtime can't be had right now.
struct SlotUnavailable {};

using SpaceSlot = std::variant<NoSlot, SlotUnavailable, RuntimeView>;

struct RuntimeFacts {
  // A sync configuration (of any space) is being changed.
  bool config_transition = false;
  // The space's runtime has an assembled sync engine, or the space has a
  // slot whose runtime can't be had.
  bool engine_live = false;
  // This device is in the account's roster and every other device of it
  // announced board_columns_v1.
  bool peers_ready = false;

  // Never fails.
  static RuntimeFacts observe(const sync::transport::ConfigTransitionFlag& config_transition,
                              const SpaceSlot& slot);
  // The same, asking the supervisor: a space it reports stopped has no
  // slot; one whose runtime it won't give out is unavailable; otherwise the
  // runtime's engine flag, status and peer capabilities are read.
  static RuntimeFacts observe(const sync::supervisor::SpaceSupervisor& supervisor, std::string_view space_id);

  friend bool operator==(const RuntimeFacts&, const RuntimeFacts&) = default;
};

// True exactly when both the own id and the roster are known, the own id is
// the device of some roster entry, and `peer_caps` supports every other
// device of the roster (asked in roster order, stopping at the first that
// does not). A roster of only this device is ready; an empty roster, or one
// without this device, is not.
bool all_peers_ready(const std::optional<std::string>& own_device_id,
                 const std::optional<std::vector<sync_proto::RosterEntry>>& roster,
                 const sync::engine::PeerCaps& peer_caps);

}  // namespace quorvel::board::gate
