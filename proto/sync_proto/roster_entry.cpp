/*
 * Builds the JSON object of a roster entry and compares two rosters position by position.
 */
#include "sync_proto/roster_entry.h"

namespace quorvel::sync_proto {

nlohmann::ordered_json to_json(const RosterEntry& entry) {
  // ordered_json keeps insertion order, so "device" is printed before "admin"; plain json would
  // sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device"] = entry.device;
  out["admin"] = entry.admin;
  return out;
}

bool same_roster(const std::vector<RosterEntry>& a, const std::vector<RosterEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].admin != b[i].admin || a[i].device != b[i].device) return false;
  }
  return true;
}

}  // namespace quorvel::sync_proto
