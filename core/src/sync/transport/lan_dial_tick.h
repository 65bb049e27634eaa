// The LAN dial round of a space runtime, on the dialer's round timer: the
// runtime's LAN seat is refreshed first (lan_seat.h), then the dialer runs
// one round over the peers' stored advertisements, dialling only peers
// without a live link; with no engine every dial in flight is aborted.
//
// Runs on the runtime's task with the slot borrowed; the round takes the
// database lock only while it reads the advertisements.
#pragma once

#include "spaces/shared_handle.h"
#include "sync/engine/output.h"
#include "sync/transport/config.h"
#include "sync/transport/event_queue.h"
#include "sync/transport/set_status.h"

namespace quorvel::sync::transport {

struct EngineSlot;

// A failed round shows its text as the status's lan_warning (a status
// event only when that changed); a round that succeeds leaves it alone.
// Returns the outputs for the caller to dispatch: none until a changed
// listener is announced through a Hello.
engine::Outputs lan_dial_tick(const spaces::SharedConnection& db, const SharedStatus& status,
                              const EventSender& events, const SyncConfig& cfg, EngineSlot& slot);

}  // namespace quorvel::sync::transport
