// The status record of one space's sync, as the pages are shown it: how the
// sync stands (off, offline, connecting, booting, online), which account,
// device and server it uses, how many other devices are reachable, and the
// latest error, warning and data-safety notices. The board column gate reads
// device_id and roster from it.
//
// A plain value with no lock of its own: a space's runtime keeps its status
// behind the runtime's status mutex (see set_status.h), every change goes
// through set_status, and readers copy the record out under that mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync_proto/roster_entry.h"

namespace quorvel::sync::transport {

// The field order is the order of the JSON members in command replies and
// space descriptions: keep it, the pages read it.
struct SyncStatus {
  // The run loop found a sync configuration (an account) for the space.
  bool configured = false;
  // "off", "offline", "connecting", "booting" or "online"; empty until the
  // first update.
  std::string state;
  // Copied from the configuration when the session starts connecting.
  std::optional<std::string> account_id;
  // This device's id in the sync account; absent until it is known.
  std::optional<std::string> device_id;
  std::optional<std::string> server_url;
  // Other devices of the account the server reports online in this session.
  uint64_t peers_online = 0;
  // The latest error text for the user; each error replaces it.
  std::optional<std::string> error;
  // Origins whose history the engine froze; ascending bytes, no duplicates.
  std::vector<std::string> frozen;
  // Origins with data in quarantine; ascending bytes, no duplicates.
  std::vector<std::string> quarantined;
  // Why the engine's protection breaker is closed; absent while open.
  std::optional<std::string> poison_breaker;
  // Origins whose sync the engine holds suspended.
  uint64_t suspended = 0;
  // A peer runs a newer program version (its frames opened, their content
  // did not decode).
  bool skew = false;
  // Another device's clock runs far ahead of this one's.
  bool clock_skew = false;
  // The latest warning text (LAN links, routing, serving).
  std::optional<std::string> lan_warning;
  // Devices with direct LAN sync disabled for a conflicting LAN key;
  // ascending bytes, no duplicates.
  std::vector<std::string> lan_disabled;
  // Live LAN links of the runtime.
  uint64_t lan_peers = 0;
  // The engine's latest ops notice.
  std::optional<std::string> ops_notice;
  // The account's devices as the server last reported them in this
  // session, in the server's order; absent until the first report.
  std::optional<std::vector<sync_proto::RosterEntry>> roster;

  // All 18 fields, lists in order.
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// The record as the "sync_status" reply and space descriptions carry it: one
// object with the 18 members in declaration order, absent values as null,
// roster entries as {"device", "admin"}.
nlohmann::ordered_json to_json(const SyncStatus& status);

// The same members with every object's keys sorted by name, as the
// "sync-status" event carries the record (roster entries then read
// {"admin", "device"}).
nlohmann::json to_sorted_json(const SyncStatus& status);

}  // namespace quorvel::sync::transport
