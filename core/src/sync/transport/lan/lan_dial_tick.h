// The LAN dial round of a space runtime, on the dialer's round timer: the
// runtime's LAN seat is refreshed first (lan_seat.h), then the dialer runs
// one round over the peers' stored advertisements, dialling only peers
// without a live link; with no engine every dial in flight is aborted.
// Inside a server session a listener that changed since the session last
// advertised it is announced with a Hello to every device.
//
// Runs on the runtime's task with the slot borrowed; the round takes the
// database lock only while it reads the advertisements, the announcement
// only while it builds its Hello.
#pragma once

#include <optional>

#include "spaces/shared_handle.h"
#include "sync/engine/output.h"
#include "sync/lan/lan_ad.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/set_status.h"

namespace quorvel::sync::transport {

struct AdFace;
struct EngineSlot;

// Whether the listener `current` must be announced to a session whose
// advertisement face is `face` (null outside a session): advertising is on
// for the session and either nothing was advertised yet or the listener
// last advertised differs (one of the two absent, or another port or
// address list, in order). Two absent listeners are no change.
bool listener_changed(const AdFace* face, const std::optional<lan::LanListen>& current);

// A failed round shows its text as the status's lan_warning (a status
// event only when that changed); a round that succeeds leaves it alone.
// `face` is the server session's advertisement face, null offline. Returns
// the outputs for the caller to dispatch: the broadcast Hello over the
// relay that announces a changed listener (the relay send path attaches
// the advertisement), or none. No engine, no Hello; a Hello that cannot be
// built shows its text as lan_warning and gives none.
engine::Outputs lan_dial_tick(const spaces::SharedConnection& db, const SharedStatus& status,
                              const EventSender& events, const SyncConfig& cfg, EngineSlot& slot,
                              const AdFace* face);

}  // namespace quorvel::sync::transport
