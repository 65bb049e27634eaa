// The Deck's LAN link lifecycle: adopting an authenticated link into the
// table and telling the engine its LAN leg is up, the events and faults the
// link pumps report, taking a link down, the tick's pings and silence
// check, and the offline hello round.
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/lan/lan_frames.h"

namespace quorvel::sync::transport::deck {

Status Deck::lan_adopt(AdoptedLink link) {
  // Without an engine, or for a device the roster does not allow, the link
  // just closes as it goes out of scope.
  if (!slot.engine || !slot.gate_allows(link.peer_device_id)) return {};
  if (Status admitted = slot.lan.admit(link); !admitted) {
    set_warning(admitted.error().message);
    return {};
  }
  if (slot.lan.next_generation == std::numeric_limits<uint64_t>::max()) {
    set_warning("局域网链路代次号已用尽,本机不再接受新的直连");
    return {};
  }
  const uint64_t generation = ++slot.lan.next_generation;
  const std::string peer = link.peer_device_id;
  Result<engine::Outputs> up = engine::Outputs{};
  {
    std::lock_guard db_lock(db->mutex);
    up = slot.engine->engine.on_lan_link_up(db->value, peer, generation);
  }
  if (!up) return up.error();
  slot.lan.install(generation, cfg.device_id, std::move(link), serve_ctx(), now);
  // A peer linked again is dialled without its back-off next time.
  if (slot.dialer) slot.dialer->on_link_up(peer);
  refresh_lan_status();
  // The runtime's ops-changed step may now serve ops over the new link.
  slot.ops_changed->raise();
  return dispatch(std::move(*up));
}

Status Deck::lan_event(LanInbound inbound) {
  // An event of a removed or replaced link.
  if (!slot.lan.touch(inbound.peer, inbound.generation, now)) return {};
  if (std::holds_alternative<lan_event::Pong>(inbound.event)) return {};
  if (std::holds_alternative<lan_event::Ping>(inbound.event)) {
    Result<SharedFrame> pong = lan_wire_bytes(lan::LanWire{lan::LanWire::Pong{}});
    if (!pong) return {};
    bool queued = false;
    return dispatch(push_lan(inbound.peer, *pong, queued));
  }
  auto& frame = std::get<lan_event::Frame>(inbound.event);
  QV_ASSIGN(std::optional<boot::BootMsg> boot, on_wire(frame.from, frame.to, frame.blob, engine::Route::Lan));
  // An initial-sync message is taken through the relay only.
  if (boot) set_warning(fmt::format("拒收 {} 经局域网发来的引导帧", frame.from));
  return {};
}

Status Deck::lan_fault(const LanFault& fault) {
  if (!slot.lan.holds(fault.peer, fault.generation)) return {};
  return lan_down(fault.peer, fault.reason, fault.generation);
}

Status Deck::lan_down(const std::string& peer, const std::string& reason, uint64_t generation) {
  slot.lan.close(peer, generation);
  engine::Outputs outputs;
  if (slot.engine) outputs = slot.engine->engine.on_lan_link_down(peer, generation);
  refresh_lan_status();
  set_warning(fmt::format("与 {} 的局域网直连已断:{}", peer, reason));
  return dispatch(std::move(outputs));
}

Status Deck::lan_beat() {
  const LanBeats beats = slot.lan.beats(now);
  for (const auto& [peer, generation] : beats.silent) {
    QV_TRY(lan_down(peer, "链路静默超时(90 秒无帧)", generation));
  }
  if (beats.alive.empty()) return {};
  Result<SharedFrame> ping = lan_wire_bytes(lan::LanWire{lan::LanWire::Ping{}});
  if (!ping) return {};
  // One buffer for every link; each is charged its bytes.
  engine::Outputs outputs;
  for (const std::string& peer : beats.alive) {
    bool queued = false;
    for (engine::Output& out : push_lan(peer, *ping, queued)) outputs.push_back(std::move(out));
  }
  return dispatch(std::move(outputs));
}

Status Deck::lan_offline_hello() {
  const std::vector<std::string> peers = slot.lan.peers();
  if (peers.empty() || !slot.engine) return {};
  engine::Outputs outputs;
  {
    std::lock_guard db_lock(db->mutex);
    for (const std::string& peer : peers) {
      QV_ASSIGN(engine::Outputs hello, slot.engine->engine.make_hello(db->value, peer, engine::Route::Lan));
      for (engine::Output& out : hello) outputs.push_back(std::move(out));
    }
  }
  return dispatch(std::move(outputs));
}

}  // namespace quorvel::sync::transport::deck
