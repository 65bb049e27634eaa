/*
 * Turns one event into calls on a Deck built for that event alone, so nothing carries over between
 * events except through the slot, the database and the status that the Deck refers to. The
 * identity is compared before anything else, and a dial round then leaves early because it needs
 * no Deck. The other kinds end in one Status, whose failure becomes status text and does not stop
 * the caller's loop.
 */
#include "sync/transport/session/offline_pump.h"

#include <mutex>

#include "base/bug.h"
#include "sync/transport/common/identity_check.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/lan/lan_dial_tick.h"

namespace quorvel::sync::transport {

namespace {

// The runtime's tick: the engine's tick, then (each only when what came
// before succeeded) the LAN beat and op serving; re-verification always.
// The earliest failure is the result.
Status offline_tick(deck::Deck& deck) {
  // The lambda confines the early returns of QV_TRY: a failed engine tick skips the LAN beat and
  // op serving, yet control still reaches the re-verification below.
  Status result = [&]() -> Status {
    if (deck.slot.engine) QV_TRY(deck.dispatch(deck.slot.engine->engine.on_tick()));
    QV_TRY(deck.lan_beat());
    return deck.ops_tick();
  }();
  Status verified = deck.dispatch(deck.reverify_tick());
  return result.ok() ? verified : result;
}

Status offline_local_ops(deck::Deck& deck) {
  engine::Outputs outputs;
  Status step;
  if (deck.slot.engine) {
    // One lock spans both engine calls, so outbound reads the database as the settling step left
    // it. It is released before dispatch, which may send.
    std::lock_guard lock(deck.db->mutex);
    step = deck.slot.engine->engine.on_local_ops_settled(deck.db->value);
    if (step.ok()) step = deck.slot.engine->engine.outbound(deck.db->value, outputs);
  }
  // Runs even when a step failed; without an engine the outputs are simply empty.
  Status sent = deck.dispatch(std::move(outputs));
  // The engine's error wins over the dispatch's.
  return step.ok() ? sent : step;
}

}  // namespace

bool pump_apply(PumpEvent event, const PumpPieces& pieces, const SyncConfig* cfg,
                std::optional<std::chrono::steady_clock::time_point>& hello_deadline) {
  if (cfg == nullptr) return false;
  // Returning true makes offline_apply stop taking queued links and ends the park with Reload.
  if (!identity_still_current(pieces.db, cfg->account_id, cfg->device_id, cfg->k_acc.view(),
                              cfg->device_key.view())) {
    return true;
  }
  if (std::holds_alternative<pump_event::DialRound>(event)) {
    // No relay, so no advertisement to announce: its outputs are none.
    (void)lan_dial_tick(pieces.db, pieces.status, pieces.events, *cfg, pieces.slot, nullptr);
    return false;
  }
  deck::Deck deck{pieces.db, pieces.clock, pieces.status, pieces.events, *cfg, pieces.slot, nullptr, pieces.now};
  Status done = std::visit(
      [&](auto& kind) -> Status {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, pump_event::Nothing>) {
          return {};
        } else if constexpr (std::is_same_v<K, pump_event::Tick>) {
          return offline_tick(deck);
        } else if constexpr (std::is_same_v<K, pump_event::LocalOps>) {
          return offline_local_ops(deck);
        } else if constexpr (std::is_same_v<K, pump_event::Inbound>) {
          return deck.lan_event(std::move(kind.inbound));
        } else if constexpr (std::is_same_v<K, pump_event::Fault>) {
          return deck.lan_fault(kind.fault);
        } else if constexpr (std::is_same_v<K, pump_event::Adopted>) {
          return deck.lan_adopt(std::move(kind.link));
        } else if constexpr (std::is_same_v<K, pump_event::HelloRound>) {
          Status hello = deck.lan_offline_hello();
          // The next round a period after this one ended, failed or not.
          hello_deadline = pieces.now + pieces.hello_round;
          return hello;
        } else if constexpr (std::is_same_v<K, pump_event::OpsChanged>) {
          return deck.ops_changed_tick();
        } else {
          // DialRound returned before the visit, but the visitor must still compile for that
          // alternative.
          raise_bug("拨号巡查在本函数开头已单独处置");
        }
      },
      event);
  // Success leaves an earlier error text in place.
  if (!done.ok()) {
    set_status(pieces.status, pieces.events, [&](SyncStatus& record) { record.error = done.error().message; });
  }
  return false;
}

}  // namespace quorvel::sync::transport
