#include "sync/transport/slot/engine_slot.h"

#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "sync/lan_net/gate_allows.h"
#include "sync/transport/common/retired_status.h"

namespace quorvel::sync::transport {

EngineSlot::EngineSlot(bool flag_for_engines, std::shared_ptr<transport::EngineFlag> space_gate_flag,
                       std::shared_ptr<engine::PeerCaps> space_peer_caps)
    : gate_flag(std::move(space_gate_flag)),
      peer_caps(std::move(space_peer_caps)),
      roster_gate(lan::make_shared_roster_gate()),
      ops(std::make_shared<ops_serve::SharedOpsWorks>()),
      ops_changed(std::make_shared<OpLogNotice>()),
      engine_flag(flag_for_engines) {
  gate_flag->set(false);
  peer_caps->clear();
}

EngineSlot::~EngineSlot() {
  gate_flag->set(false);
  peer_caps->clear();
}

Status EngineSlot::reconcile(db::Connection& conn, const SyncConfig& config) {
  QV_ASSIGN(std::optional<std::string> bootstrapped, meta_get(conn, "bootstrapped_at"));
  if (!bootstrapped) {
    retire();
    return {};
  }
  EngineIdentity identity{config.account_id, config.device_id, config.k_acc};
  if (engine && engine->identity == identity) return {};

  // The old engine goes first, so the new one starts on empty op-serving
  // state and capabilities; a failure below leaves the slot empty.
  retire();
  QV_ASSIGN(engine::Engine built, engine::Engine::create(conn, engine_flag, ops, peer_caps));
  QV_TRY(built.on_runtime_started(conn));
  engine.emplace(InstalledEngine{std::move(identity), std::move(built)});
  gate_flag->set(true);
  // A dialer for the new engine, its first round due now.
  if (dialer_make) {
    dialer.emplace(dialer_make->adopt_tx, dialer_make->env);
    dialer->kick();
  }
  return {};
}

void EngineSlot::retire() {
  engine.reset();
  gate_flag->set(false);
  peer_caps->clear();
  // Every link closes, its pumps aborted, and every dial in flight.
  lan.clear();
  if (dialer) dialer->retire();
  dialer.reset();
  relay_data.clear();
  // Whoever still holds the old serving state (a LAN writer finishing a
  // batch) keeps it to itself; the next engine starts afresh.
  ops = std::make_shared<ops_serve::SharedOpsWorks>();
  broadcast_skip.reset();
  debt.reset();
}

engine::Outputs EngineSlot::apply_roster(
    const std::optional<std::vector<sync_proto::RosterEntry>>& roster, const SharedStatus& status,
    const EventSender& events) {
  lan::NewlyDenied denied;
  {
    std::lock_guard lock(roster_gate->mutex);
    denied = roster_gate->gate.apply_roster(roster);
  }
  if (dialer) dialer->abort_denied(denied);
  if (lan_seat) lan_seat->admission->apply_denied(lan_seat->space_id, denied);
  engine::Outputs outputs;
  // Every link to a peer the change denies closes, and the engine learns
  // its LAN leg is down.
  for (const auto& [peer, generation] : lan.denied_links(denied)) {
    lan.close(peer, generation);
    if (engine) {
      engine::Outputs down = engine->engine.on_lan_link_down(peer, generation);
      outputs.insert(outputs.end(), std::make_move_iterator(down.begin()), std::make_move_iterator(down.end()));
    }
    set_status(status, events, [&peer](SyncStatus& record) {
      record.lan_warning = fmt::format("与 {} 的局域网直连已断:它已不在本账户的设备名单里", peer);
    });
  }
  set_status(status, events, [this](SyncStatus& record) { apply_status(record); });
  return outputs;
}

void EngineSlot::apply_status(SyncStatus& status) const {
  // The lan active view follows the table, engine or not.
  lan.refresh_view();
  if (!engine) {
    apply_retired_status(status);
    return;
  }
  status.lan_peers = lan.live();
  const engine::Engine& running = engine->engine;
  status.frozen.clear();
  // The map's order is the byte order of the ids.
  for (const auto& origin : running.frozen) status.frozen.push_back(origin.first);
  engine::PoisonStatus poison = running.poison_status();
  status.quarantined = std::move(poison.quarantined);
  status.poison_breaker = std::move(poison.breaker);
  status.suspended = running.suspended_count();
}

Status EngineSlot::set_reconcile_debt() {
  if (debt_counter == std::numeric_limits<uint64_t>::max()) {
    return fail("内部错:对账重发债的发号器耗尽");
  }
  debt = debt_counter;
  debt_counter += 1;
  return {};
}

void EngineSlot::settle_reconcile_debt(uint64_t id) {
  if (debt == id) debt.reset();
}

void EngineSlot::begin_relay_session() {
  skew_toasted = false;
  clock_skew_toasted = false;
  toasts.new_relay_session();
}

bool EngineSlot::gate_allows(std::string_view device) const {
  return lan_net::gate_allows(*roster_gate, device);
}

void retire_all(EngineSlot& slot, const SharedStatus& status, const EventSender& events) {
  slot.retire();
  deregister_seat(slot);
  set_status(status, events, [&slot](SyncStatus& record) { slot.apply_status(record); });
}

void deregister_seat(EngineSlot& slot) {
  slot.own_listen.reset();
  if (slot.lan_seat) slot.lan_seat->admission->deregister(slot.lan_seat->space_id, slot.lan_seat->key);
}

}  // namespace quorvel::sync::transport
