// The offline pump: what a space runtime does with its LAN and timer
// events while no server session is up (between attempts, and while one
// dials and signs in). pump_apply applies one event through a router
// without a relay session, so everything the engine produces goes out over
// LAN links only, and the dial round refreshes the seat and dials.
//
// Runs on the runtime's task with the slot borrowed; the database lock is
// taken inside the steps, never across a send.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include "spaces/shared_handle.h"
#include "sync/transport/common/adopted_link.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/set_status.h"
#include "sync/transport/slot/lan_links.h"

namespace quorvel::sync::transport {

struct EngineSlot;

// One event of the offline pump, in the order of its kinds.
namespace pump_event {
struct Nothing {};
struct Tick {};
struct LocalOps {};
struct Inbound {
  LanInbound inbound;
};
struct Fault {
  LanFault fault;
};
struct Adopted {
  AdoptedLink link;
};
struct HelloRound {};
struct DialRound {};
struct OpsChanged {};
}  // namespace pump_event
using PumpEvent = std::variant<pump_event::Nothing, pump_event::Tick, pump_event::LocalOps, pump_event::Inbound,
                               pump_event::Fault, pump_event::Adopted, pump_event::HelloRound,
                               pump_event::DialRound, pump_event::OpsChanged>;

// The runtime's pieces an event works on.
struct PumpPieces {
  const spaces::SharedConnection& db;
  const spaces::SharedClock& clock;
  const SharedStatus& status;
  const EventSender& events;
  EngineSlot& slot;
  // The runtime's time now (virtual in tests).
  std::chrono::steady_clock::time_point now;
  // The offline hello round's period.
  std::chrono::milliseconds hello_round{60'000};
};

// Applies `event`. Without a configuration the event is dropped (an
// adopted link closes as it goes). True when the runtime's identity is no
// longer the stored one: nothing was applied and the caller reloads.
// A failure's text goes to the status's `error`; the pump goes on.
// A hello round moves `hello_deadline` a period past now in every case.
bool pump_apply(PumpEvent event, const PumpPieces& pieces, const SyncConfig* cfg,
                std::optional<std::chrono::steady_clock::time_point>& hello_deadline);

}  // namespace quorvel::sync::transport
