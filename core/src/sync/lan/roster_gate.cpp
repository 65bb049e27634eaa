/*
 * Swaps the gate's allowed set for the ids of a new roster and keeps both sets, so that a caller
 * can ask which devices lost access.
 */
#include "sync/lan/roster_gate.h"

#include <utility>

namespace quorvel::sync::lan {

bool set_allows(const std::optional<DeviceSet>& allowed, std::string_view device) {
  return !allowed || allowed->contains(device);
}

bool NewlyDenied::hits(std::string_view device) const {
  return set_allows(old_allowed, device) && !set_allows(new_allowed, device);
}

NewlyDenied RosterGate::apply_roster(const std::optional<std::vector<sync_proto::RosterEntry>>& roster) {
  std::optional<DeviceSet> next;
  if (roster) {
    next.emplace();
    for (const sync_proto::RosterEntry& entry : *roster) next->insert(entry.device);
  }
  // The old set must move out before the line below refills the gate; next is copied, as it is
  // still needed there.
  NewlyDenied denied{std::move(allowed), next};
  allowed = std::move(next);
  return denied;
}

}  // namespace quorvel::sync::lan
