#include "sync/transport/session/session.h"

#include <iterator>
#include <mutex>

#include "sync/transport/common/identity_check.h"
#include "sync/transport/lan/ad_deck.h"
#include "sync/transport/lan/lan_seat.h"
#include "sync/transport/session/run.h"

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

deck::Deck Session::deck() {
  return deck::Deck{t.db, t.clock, t.status, t.events, cfg, slot, relay.get(), t.time.now()};
}

bool Session::identity_current() {
  // The import holds the database lock: nothing can change the stored
  // identity meanwhile, and asking would stall the task until it ends.
  if (boot.importing) return true;
  return identity_still_current(t.db, cfg.account_id, cfg.device_id, cfg.k_acc.view(), cfg.device_key.view());
}

Status Session::dispatch(engine::Outputs outputs) {
  if (outputs.empty()) return {};
  return deck().dispatch(std::move(outputs));
}

void Session::set_error(std::string text) {
  set_status(t.status, t.events, [&](SyncStatus& s) { s.error = std::move(text); });
}

// The session authenticated without an engine: the space waits for its
// initial sync.
void Session::relay_session_booting() {
  slot.begin_relay_session();
  set_status(t.status, t.events, [](SyncStatus& s) { s.state = "booting"; });
}

// The relay is up, in a new session or right after an import assembled
// the engine. The engine learns it (with the peers reported online so
// far), what it still has to push and what quarantine now lets through;
// the LAN seat is refreshed and every LAN back-off forgotten, since a
// peer that was out of reach with the relay may be back with it. The
// status says "online", with no old error, before anything is sent; op
// serving is woken last.
Status Session::relay_session_up() {
  const std::vector<std::string> peers(boot.peers.begin(), boot.peers.end());
  engine::Outputs first;
  engine::Outputs second;
  engine::Outputs third;
  Status pushed;
  Status reverified;
  engine::PoisonStatus poison;
  {
    std::lock_guard db_lock(t.db->mutex);
    std::lock_guard clock_lock(t.clock->mutex);
    QV_TRY(slot.reconcile(t.db->value, cfg));
    slot.begin_relay_session();
    if (!slot.engine) return fail(std::string(kEngineMissingText));
    engine::Engine& running = slot.engine->engine;
    QV_ASSIGN(const int64_t last_pushed, read_last_pushed(t.db->value));
    QV_ASSIGN(first, running.on_relay_session_up(t.db->value, last_pushed));
    for (const std::string& peer : peers) {
      engine::Outputs up = running.on_relay_peer_up(peer);
      first.insert(first.end(), std::make_move_iterator(up.begin()), std::make_move_iterator(up.end()));
    }
    pushed = running.outbound(t.db->value, second);
    reverified = running.reverify_quarantined(t.db->value, t.clock->value, third);
    poison = running.poison_status();
  }
  lan_sync_admission(slot, t.db, t.status, t.events, cfg);
  if (slot.dialer) slot.dialer->kick_all();
  set_status(t.status, t.events, [&](SyncStatus& s) {
    s.state = "online";
    s.error.reset();
    s.quarantined = std::move(poison.quarantined);
    s.poison_breaker = std::move(poison.breaker);
  });
  QV_TRY(dispatch(std::move(first)));
  QV_TRY(dispatch(std::move(second)));
  QV_TRY(pushed);
  QV_TRY(dispatch(std::move(third)));
  QV_TRY(reverified);
  QV_ASSIGN(engine::Outputs pumped, deck().relay_data_pump());
  QV_TRY(dispatch(std::move(pumped)));
  slot.ops_changed->raise();
  return {};
}

Status Session::peer_up(const std::string& peer) {
  if (!slot.engine) return {};
  QV_TRY(dispatch(slot.engine->engine.on_relay_peer_up(peer)));
  engine::Outputs outputs;
  Status noted = slot.engine->engine.on_peer_online_ops(peer, outputs);
  QV_TRY(dispatch(std::move(outputs)));
  return noted;
}

// A peer the relay no longer reaches while a LAN link still does is
// sent a Hello over that link: what it missed then comes by the LAN.
Status Session::lan_backfill_hello(const std::string& peer) {
  if (slot.lan.live() == 0) return {};
  engine::Outputs hello;
  {
    std::lock_guard lock(t.db->mutex);
    if (!slot.engine->engine.lan_backfill(peer)) return {};
    QV_ASSIGN(hello, slot.engine->engine.make_hello(t.db->value, peer, engine::Route::Lan));
  }
  return dispatch(std::move(hello));
}

Status Session::on_peer(const ServerMsg::Peer& peer) {
  if (peer.device == cfg.device_id) return {};
  if (peer.online) {
    // A server that reports more peers than an account can hold is not
    // followed: the table stays bounded.
    if (!online.contains(peer.device) && online.size() >= kMaxOnlinePeers) return {};
    online.insert(peer.device);
    boot.peer_online(peer.device);
    QV_TRY(peer_up(peer.device));
    QV_TRY(dispatch(deck().ads().lan_hello_if_key_missing(peer.device)));
    // A peer that just came online may be reachable now: no back-off.
    if (slot.dialer) slot.dialer->kick_peer(peer.device);
  } else {
    // Reported offline without having been online (a report of an
    // earlier session, say): the count is set all the same.
    online.erase(peer.device);
    boot.peer_offline(peer.device);
    if (slot.engine) {
      QV_TRY(dispatch(slot.engine->engine.on_relay_peer_down(peer.device)));
      QV_TRY(lan_backfill_hello(peer.device));
    }
  }
  set_status(t.status, t.events, [&](SyncStatus& s) { s.peers_online = online.size(); });
  return boot_request();
}

}  // namespace quorvel::sync::transport::run_loop
