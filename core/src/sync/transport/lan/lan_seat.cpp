/*
 * Turns the slot's seat and the sync configuration into a lease, trades it for the shared
 * listener's port, and publishes that port with the machine's addresses as slot.own_listen.
 * Subnets are read before registering, so a failure there returns without sending a new lease.
 */
#include "sync/transport/lan/lan_seat.h"

#include <algorithm>

#include "sync/lan_net/local_subnets.h"
#include "sync/transport/slot/engine_slot.h"

namespace quorvel::sync::transport {

namespace {

// The advertisement names at most this many addresses.
constexpr size_t kAdvertisedAddrs = 8;

lan::Bytes32 key_bytes(const crypto::SecretKey32& key) {
  lan::Bytes32 bytes{};
  std::copy(key.view().begin(), key.view().end(), bytes.begin());
  return bytes;
}

}  // namespace

AdmitLease seat_lease(const AdmitSeat& seat, const EngineSlot& slot, const spaces::SharedConnection& db,
                      const SyncConfig& cfg) {
  AdmitLease lease;
  lease.space_id = seat.space_id;
  lease.account_id = cfg.account_id;
  lease.device_id = cfg.device_id;
  lease.space_db = db;
  lease.active_view = slot.lan.active_view;
  lease.gate = slot.roster_gate;
  lease.adopt_tx = seat.adopt_tx;
  // The seat's key travels as the lease's generation.
  lease.generation = seat.key;
  lease.k_acc = key_bytes(cfg.k_acc);
  lease.device_key = key_bytes(cfg.device_key);
  return lease;
}

void lan_sync_admission(EngineSlot& slot, const spaces::SharedConnection& db, const SharedStatus& status,
                        const EventSender& events, const SyncConfig& cfg) {
  if (!slot.lan_seat) return;
  const AdmitSeat& seat = *slot.lan_seat;
  if (!slot.engine) {
    deregister_seat(slot);
    return;
  }
  // Clears the listen record before posting the warning, so a port from an earlier round is not
  // left standing beside the failure. It returns void, which lets the callers below report and
  // leave in one statement.
  auto failed = [&](std::string text) {
    slot.own_listen.reset();
    set_status(status, events, [&](SyncStatus& record) { record.lan_warning = std::move(text); });
  };
  // A seat may carry its own subnet source; an empty one falls back to the system's.
  Result<std::vector<lan::LocalSubnet>> subnets = seat.subnets ? seat.subnets() : lan_net::local_subnets();
  if (!subnets) return failed(subnets.error().message);
  Result<uint16_t> port = seat.admission->register_seat(seat_lease(seat, slot, db, cfg));
  if (!port) return failed(port.error().message);
  slot.own_listen = lan::LanListen{*port, lan::advertisable_addrs(*subnets, kAdvertisedAddrs)};
}

}  // namespace quorvel::sync::transport
