// One device of a sync account as the relay and account server reports it in
// the account's roster. Part of the server wire protocol's vocabulary: the
// field meanings are on the wire, never change them.
//
// A plain value; safe to copy between threads.
#pragma once

#include <string>

namespace quorvel::sync_proto {

struct RosterEntry {
  std::string device;  // the device id within the account
  bool admin = false;  // the device may administer the account's devices

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

}  // namespace quorvel::sync_proto
