// The runtime's LAN seat: its registration in the process-wide LAN
// admission (lan_net/lan_admission.h), which lets the shared listener hand
// this space's inbound links to the runtime's queue of adopted links.
// lan_sync_admission (re)registers the seat before each dial round and
// fills the engine slot's own LanListen from the answer; deregister_seat
// (slot/engine_slot.h) takes it out when sync stops. The seat itself is
// the record AdmitSeat (slot/admit_seat.h).
//
// Thread safety: runs on the runtime's task with the slot borrowed; the
// admission takes its own lock, and the status lock is taken alone.
#pragma once

#include "spaces/shared_handle.h"
#include "sync/lan_net/lan_admission.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/set_status.h"
#include "sync/transport/slot/admit_seat.h"

namespace quorvel::sync::transport {

struct EngineSlot;

// What a registration hands the admission.
using AdmitLease = lan_net::SeatRequest;

AdmitLease seat_lease(const AdmitSeat& seat, const EngineSlot& slot, const spaces::SharedConnection& db,
                      const SyncConfig& cfg);

// With the slot's seat: no engine deregisters it and clears the own
// LanListen; otherwise the seat is registered (or refreshed) and the own
// LanListen names its port and up to 8 private addresses of this
// machine's subnets. A failure clears the LanListen and shows its text as
// the status's lan_warning; it never fails the caller. Without a seat
// nothing happens.
void lan_sync_admission(EngineSlot& slot, const spaces::SharedConnection& db, const SharedStatus& status,
                        const EventSender& events, const SyncConfig& cfg);

}  // namespace quorvel::sync::transport
