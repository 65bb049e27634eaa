// One device of a sync account as the relay and account server reports it in
// the account's roster, with its JSON form and the equality of two roster
// lists. Part of the server wire protocol's vocabulary: the field meanings
// are on the wire, never change them.
//
// A plain value; safe to copy between threads. The functions keep no state.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sync_proto {

struct RosterEntry {
  std::string device;  // the device id within the account
  bool admin = false;  // the device may administer the account's devices

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// {"device": …, "admin": true|false}, both keys always present. Written
// only: the roster list of the sync status is made of these objects.
nlohmann::ordered_json to_json(const RosterEntry& entry);

// Same length and, position by position, the same device text (byte for
// byte) and admin flag. Order matters; nothing is sorted first.
bool same_roster(const std::vector<RosterEntry>& a, const std::vector<RosterEntry>& b);

}  // namespace quorvel::sync_proto
