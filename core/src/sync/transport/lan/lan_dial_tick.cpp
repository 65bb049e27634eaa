#include "sync/transport/lan/lan_dial_tick.h"

#include <algorithm>
#include <mutex>

#include "sync/transport/lan/ad_face.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/lan/lan_seat.h"

namespace quorvel::sync::transport {

namespace {

void run_round(const spaces::SharedConnection& db, const SharedStatus& status,
               const EventSender& events, const SyncConfig& cfg, EngineSlot& slot) {
  lan_net::RoundArgs args;
  args.account_id = cfg.account_id;
  args.device_id = cfg.device_id;
  std::copy(cfg.k_acc.view().begin(), cfg.k_acc.view().end(), args.k_acc.begin());
  std::copy(cfg.device_key.view().begin(), cfg.device_key.view().end(), args.device_key.begin());
  args.space_db = db;
  args.gate = slot.roster_gate;
  // Of two devices that both listen, only the one with the smaller id dials.
  args.listening = slot.own_listen.has_value();
  // Only a runtime with a seat keeps the rounds coming.
  args.lan_seat = slot.lan_seat.has_value();
  args.linked = [&slot](std::string_view peer) {
    return slot.lan.links.find(peer) != slot.lan.links.end();
  };
  if (Status round = slot.dialer->round(args); !round) {
    set_status(status, events,
               [&](SyncStatus& record) { record.lan_warning = round.error().message; });
  }
}

}  // namespace

bool listener_changed(const AdFace* face, const std::optional<lan::LanListen>& current) {
  if (face == nullptr || !face->lan_on || face->ads_off) return false;
  return !face->advertised || face->advertised->second != current;
}

engine::Outputs lan_dial_tick(const spaces::SharedConnection& db, const SharedStatus& status,
                              const EventSender& events, const SyncConfig& cfg, EngineSlot& slot,
                              const AdFace* face) {
  lan_sync_admission(slot, db, status, events, cfg);
  // Against the listener the seat has just named.
  const bool changed = listener_changed(face, slot.own_listen);
  if (!slot.engine) {
    if (slot.dialer) slot.dialer->retire();
    return {};
  }
  if (slot.dialer) run_round(db, status, events, cfg, slot);
  if (!changed) return {};
  // The Hello itself carries no advertisement: the relay send path adds
  // this device's current one, which takes the next sequence number.
  Result<engine::Outputs> hello = engine::Outputs{};
  {
    std::lock_guard lock(db->mutex);
    hello = slot.engine->engine.make_hello(db->value, "*", engine::Route::Relay);
  }
  if (!hello) {
    set_status(status, events,
               [&](SyncStatus& record) { record.lan_warning = hello.error().message; });
    return {};
  }
  return std::move(*hello);
}

}  // namespace quorvel::sync::transport
