// The run loop's LAN side and its waits without a server session: the
// queue of adopted links, the offline hello and dial rounds, and the park
// that refuses requests while it waits (for a reconnect, a disk pause, a
// configuration). Everything it sees of the LAN goes to the offline pump.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "sync/transport/lan/lan_seat.h"
#include "sync/transport/session/run_events.h"

namespace quorvel::sync::transport::run_loop {

// The run loop's LAN state: the queue of adopted links (with a seat), the
// offline hello deadline and the two LAN timers armed on the hub.
struct LanSide {
  std::shared_ptr<AdoptQueue> adopt;
  std::shared_ptr<OpLogNotice> adopt_notice = std::make_shared<OpLogNotice>();
  // The next offline hello round; unset while a session is up.
  std::optional<SteadyTime> hello_deadline;
  uint64_t hello_timer = 0;
  std::optional<SteadyTime> hello_armed;
  uint64_t dial_timer = 0;
  std::optional<SteadyTime> dial_armed;
};

// The report queues, the blocking pool of the link writers, and, when the
// process has a LAN admission, the seat, the queue of adopted links and
// the dialer's making; then the sources that carry their events.
void start_lan(Hub& hub, const Transport& t, EngineSlot& slot, LanSide& lan,
               const asio::any_io_executor& ex);

// Arms the hello round's and the dial round's timers again where their
// instants moved. The dial round fires only while an engine runs.
// Without a configuration neither fires.
void arm_lan_timers(Hub& hub, const Transport& t, const EngineSlot& slot, LanSide& lan,
                    const asio::any_io_executor& ex, bool lan_timers);

// Applies a loop event through the offline pump (links waiting for
// adoption one after another); true when the runtime must reload.
bool offline_apply(Event& event, Hub& hub, const Transport& t, EngineSlot& slot, LanSide& lan,
                   const asio::any_io_executor& ex, const SyncConfig* cfg);

enum class WaitEnd { Deadline, Reload, Stop };

// A wait of the run loop: requests get `reason`, a configuration notice
// reloads, a closed queue or the shutdown stops; until `deadline` when
// there is one.
// With the engine slot's LAN side, every LAN and timer event goes to the
// offline pump, which applies it only when `cfg` is given.
asio::awaitable<WaitEnd> park(Hub& hub, const Transport& t, const asio::any_io_executor& ex,
                              std::optional<SteadyTime> deadline, std::string_view reason, EngineSlot& slot,
                              LanSide& lan, const SyncConfig* cfg);

}  // namespace quorvel::sync::transport::run_loop
