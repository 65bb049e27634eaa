// AdmitSeat: the runtime's seat in the process-wide LAN admission
// (lan_net/lan_admission.h), the registration that lets the shared
// listener hand this space's inbound links to the runtime's queue of
// adopted links. The engine slot keeps a copy, so that the roster's paths
// reach it; lan/lan_seat.h registers it, deregister_seat (engine_slot.h)
// takes it out.
//
// A plain record; its admission has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "sync/lan/subnets.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/transport/common/adopted_link.h"

namespace quorvel::sync::transport {

// Where the runtime sits in the admission. Made once by the run loop;
// never changes after.
struct AdmitSeat {
  std::string space_id;
  std::shared_ptr<lan_net::LanAdmission> admission;
  // Where the listener puts the links it authenticated for this space.
  AdoptSender adopt_tx;
  // The runtime's generation in the admission.
  uint64_t key = 0;
  // This machine's IPv4 subnets (lan_net::local_subnets unless a test
  // gives its own).
  std::function<Result<std::vector<lan::LocalSubnet>>()> subnets;
};

}  // namespace quorvel::sync::transport
