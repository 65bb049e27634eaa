// RosterGate: which devices of the account may hold a LAN link with this
// device, as the last roster of the current server session says; and
// NewlyDenied: the devices that one new roster took that right from, so
// that their dials, inbound handshakes and live links can be cut.
//
// Without a roster (none received yet, or the session ended) every device
// is allowed; with one, exactly its devices are (an empty roster allows
// none). Only a roster entry's device id counts, never its admin flag.
//
// Thread safety: RosterGate and NewlyDenied are plain values. The gate of a
// space runtime lives in a SharedRosterGate, shared by the runtime, its
// dialer and the LAN admission table; apply_roster runs with its mutex
// held, lan_net::gate_allows takes it itself, and nothing else is locked
// while it is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync_proto/roster_entry.h"

namespace quorvel::sync::lan {

// Device ids, compared as exact texts.
using DeviceSet = std::set<std::string, std::less<>>;

// An absent set allows every device; a present one exactly its members.
bool set_allows(const std::optional<DeviceSet>& allowed, std::string_view device);

// The gate contents before and after one roster was applied.
struct NewlyDenied {
  std::optional<DeviceSet> old_allowed;
  std::optional<DeviceSet> new_allowed;

  // True when the device was allowed before and is not now. Nothing is
  // newly denied when the new content allows every device.
  bool hits(std::string_view device) const;
};

struct RosterGate {
  std::optional<DeviceSet> allowed;  // nullopt: no roster known

  // Replaces the content with the roster's device ids (nullopt: no roster)
  // and returns the content before and after.
  NewlyDenied apply_roster(const std::optional<std::vector<sync_proto::RosterEntry>>& roster);
};

// One runtime's gate behind its own mutex.
struct SharedRosterGate {
  std::mutex mutex;
  RosterGate gate;  // guarded by mutex
};

inline std::shared_ptr<SharedRosterGate> make_shared_roster_gate() {
  return std::make_shared<SharedRosterGate>();
}

}  // namespace quorvel::sync::lan
