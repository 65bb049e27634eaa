// EngineSlot: the part of a space runtime that outlives its server sessions.
// It holds the space's sync engine while the space is bootstrapped, with
// what belongs to that engine's life: the op-serving state, the
// ops-changed notice, the roster gate and the reconcile debt. The run loop
// makes one slot when the runtime starts, reconciles it with the stored
// configuration before every session and retires it when sync stops.
//
// The slot keeps the space's gate_flag (true exactly while an engine is
// installed; the board column gate reads it) and its peer capability
// table (emptied with every engine change) in step with the engine.
//
// The relay data window, the LAN link table, the dialer (made with each
// engine) and a copy of the runtime's LAN seat live here.
//
// Thread safety: the slot itself is owned by the runtime task and not
// thread-safe. What it shares (gate_flag, peer_caps, roster_gate, ops,
// ops_changed) has its own atomic or lock. The roster gate's lock and the
// status lock are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/engine/engine.h"
#include "sync/engine/peer_caps.h"
#include "sync/lan/lan_ad.h"
#include "sync/lan/roster_gate.h"
#include "sync/lan_net/dialer.h"
#include "sync/ops_serve/ops_works.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/event_queue.h"
#include "sync/transport/common/flags.h"
#include "sync/transport/common/oplog_notice.h"
#include "sync/transport/common/set_status.h"
#include "sync/transport/common/sync_status.h"
#include "sync/transport/common/toast_gate.h"
#include "sync/transport/slot/admit_seat.h"
#include "sync/transport/slot/lan_links.h"
#include "sync/transport/slot/relay_data.h"
#include "sync_proto/roster_entry.h"

namespace quorvel::sync::transport {

// The identity an engine was built for; any change of it builds a new one.
struct EngineIdentity {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 k_acc;

  bool operator==(const EngineIdentity&) const = default;
};

struct InstalledEngine {
  EngineIdentity identity;
  engine::Engine engine;
};

struct EngineSlot {
  // An empty slot over the space's gate flag and capability table: no
  // engine, no debt, no roster known. Sets the flag false and empties the
  // table. `flag_for_engines` becomes `engine_flag`.
  EngineSlot(bool flag_for_engines, std::shared_ptr<transport::EngineFlag> space_gate_flag,
             std::shared_ptr<engine::PeerCaps> space_peer_caps);
  // The space no longer has an engine: sets `gate_flag` false and empties
  // `peer_caps`.
  ~EngineSlot();
  // Shared pieces are handed out by pointer, so the slot stays where the
  // run loop made it.
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // Brings the slot in line with the space: no bootstrapped_at row retires
  // it; otherwise an engine is built (replacing one of another identity)
  // unless one of the configuration's identity is installed. Any failure
  // (the row's read, the engine's creation or first start) is the result,
  // and the slot is then empty. Needs the database lock held.
  Status reconcile(db::Connection& conn, const SyncConfig& config);

  // Drops the engine and everything of its life: gate_flag false, peer
  // capabilities and op-serving state emptied, debt cleared, the relay data
  // window and its queue emptied (an ops batch in it given back).
  void retire();

  // Applies the server's roster (nullopt when the session ended: every
  // device is allowed again) to the roster gate; dials to the devices it
  // newly denies abort, and so do the seat's inbound connections of them
  // and their links. Then refreshes the status with apply_status. Returns the engine outputs the change made, for the
  // caller to dispatch (or drop when no session is up). Takes the gate's
  // lock and then the status lock, never both at once.
  engine::Outputs apply_roster(const std::optional<std::vector<sync_proto::RosterEntry>>& roster,
                               const SharedStatus& status, const EventSender& events);

  // Fills the fields of `status` that follow the engine and the link
  // table. Runs inside set_status with the status lock held: it only
  // assigns.
  void apply_status(SyncStatus& status) const;

  // Takes the next debt id as the debt a later broadcast Hello carries.
  Status set_reconcile_debt();
  // The Ack of the Hello that carried `id`: clears the debt when it is
  // still that one.
  void settle_reconcile_debt(uint64_t id);

  // Whether the roster gate lets the device hold a LAN link; takes the
  // gate's lock.
  bool gate_allows(std::string_view device) const;

  // The reconcile debt and the next id to give out.
  std::optional<uint64_t> debt;
  uint64_t debt_counter = 0;
  std::optional<InstalledEngine> engine;
  std::shared_ptr<transport::EngineFlag> gate_flag;
  std::shared_ptr<engine::PeerCaps> peer_caps;
  std::shared_ptr<lan::SharedRosterGate> roster_gate;
  // Replaced by a new empty one whenever the engine goes.
  std::shared_ptr<ops_serve::SharedOpsWorks> ops;
  // Raised when op serving has new work; the runtime's loops wait on it.
  std::shared_ptr<OpLogNotice> ops_changed;
  // One toast per relay session for each kind of skew; relay session start
  // clears both (begin_relay_session).
  bool skew_toasted = false;
  bool clock_skew_toasted = false;
  // The toasts of frozen origins, quarantined data and renumbered images.
  ToastGate toasts;
  const bool engine_flag;
  // The relay data window and its image job queue.
  RelayData relay_data;
  // Where the work for every device read the broadcast batch that no LAN
  // frame could carry, while the relay was away; the offline broadcast
  // leaves it unread until that work has moved on.
  std::optional<ops_serve::NextRead> broadcast_skip;
  // The LAN link table with its report queues and the lan active view.
  LanLinks lan;
  // This device's own listener while the runtime holds a LAN seat; what
  // its advertisement names.
  std::optional<lan::LanListen> own_listen;
  // The dialer of this space's LAN links; present while an engine is.
  std::optional<lan_net::Dialer> dialer;
  // What reconcile makes the dialer from; unset (tests of other things):
  // no dialer.
  struct DialerMake {
    std::optional<AdoptSender> adopt_tx;
    lan_net::DialerEnv env;
  };
  std::optional<DialerMake> dialer_make;
  // The runtime's LAN seat, when the process has a LAN admission; set once
  // by the run loop. Kept here so that the roster's paths reach it.
  std::optional<AdmitSeat> lan_seat;

  // A relay session starts: each skew and each repeatable notice may toast
  // once more.
  void begin_relay_session();
};

// The run loop stops sync for the space: retires the slot, clears the own
// LanListen, takes the LAN seat out of the admission and refreshes the
// status with apply_status.
void retire_all(EngineSlot& slot, const SharedStatus& status, const EventSender& events);

// Clears the own LanListen and takes the slot's seat, when there is one,
// out of the admission (its bound connections aborted).
void deregister_seat(EngineSlot& slot);

}  // namespace quorvel::sync::transport
