/*
 * Repeats one pass: read the stored configuration, bring the engine slot in line with it, run at
 * most one session, then park until a retry, a reload or a stop. The slot, the LAN side and the
 * back-off are created before the loop and so outlive the sessions, while the configuration is
 * read afresh on each pass. A failed session or assembly becomes status text and a wait. Once the
 * loop has started, the ways out are breaks, so the teardown below it runs for both a stop and a
 * required restart.
 */
#include "sync/transport/session/run.h"

#include <iterator>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "sync/transport/common/identity_check.h"
#include "sync/transport/common/peer_ads.h"
#include "sync/transport/session/reconnect_backoff.h"
#include "sync/transport/session/reconnect_jitter.h"
#include "sync/transport/session/session.h"

namespace quorvel::sync::transport {

namespace asio = boost::asio;

asio::awaitable<TransportExit> run(Transport t) {
  using namespace run_loop;
  const auto ex = co_await asio::this_coro::executor;
  // Nothing has been started yet, so this exit needs no teardown.
  if (t.shutdown->requested()) co_return TransportExit{};
  Hub hub{std::make_shared<Channel>(ex, 8)};
  EngineSlot slot(t.engine_flag, t.gate_flag, t.caps);
  const std::shared_ptr<ControlReceiver> control = start_sources(hub, t, slot, ex);
  LanSide lan;
  start_lan(hub, t, slot, lan, ex);
  Backoff backoff = fresh_backoff(t.timing);
  bool roster_restored = false;
  uint64_t sessions = 0;
  BootMemory boot_memory;
  TransportExit exit;

  for (;;) {
    if (t.shutdown->requested()) break;
    // Declared outside the block so that the result outlives the lock; the mutex must not stay
    // held across the co_await of park.
    Result<std::optional<SyncConfig>> loaded = std::optional<SyncConfig>();
    {
      std::lock_guard lock(t.db->mutex);
      loaded = load_config(t.db->value);
    }
    // Two cases share this branch: a failed read keeps the other status fields and adds its error,
    // while an absent configuration resets the whole status.
    if (!loaded || !*loaded) {
      retire_all(slot, t.status, t.events);
      std::string_view reason = kNoAccountText;
      if (!loaded) {
        reason = kBadConfigText;
        set_status(t.status, t.events, [&](SyncStatus& s) {
          s.state = "off";
          s.error = loaded.error().message;
        });
      } else {
        set_status(t.status, t.events, [](SyncStatus& s) {
          s = SyncStatus{};
          s.state = "off";
        });
      }
      // With no deadline and a null configuration, the park ends only on a configuration change or
      // a stop, and LAN events that arrive meanwhile are dropped.
      if (co_await park(hub, t, ex, std::nullopt, reason, slot, lan, nullptr) == WaitEnd::Stop) break;
      continue;
    }
    Result<std::optional<std::string>> blocked = std::optional<std::string>();
    {
      std::lock_guard lock(t.db->mutex);
      blocked = pending_identity_block(t.db->value);
    }
    // A failed read counts as a block, so sync stays closed when the state of the switch is
    // unknown.
    if (!blocked || *blocked) {
      // An identity switch under way (or its unreadable state) keeps
      // ordinary sync closed until the configuration changes again.
      retire_all(slot, t.status, t.events);
      const std::string text = blocked ? **blocked : blocked.error().message;
      set_status(t.status, t.events, [&](SyncStatus& s) {
        s.state = "off";
        s.configured = true;
        s.error = text;
      });
      if (co_await park(hub, t, ex, std::nullopt, kIdentitySwitchText, slot, lan, nullptr) == WaitEnd::Stop) break;
      continue;
    }
    const SyncConfig cfg = std::move(**loaded);
    Status assembled;
    // The LAN peers whose stored advertisement is disabled, when the stored
    // advertisements could be read; else why not.
    Result<std::vector<std::string>> lan_disabled = std::vector<std::string>();
    {
      // One lock covers all these steps, so they work on the same stored state. The owner is
      // reconciled before the disabled peers are read. An advertisement error does not fail the
      // assembly; it only leaves LAN off for this session and shows a warning.
      std::lock_guard lock(t.db->mutex);
      if (Status owner = reconcile_lan_ad_owner(t.db->value, cfg); !owner.ok()) {
        lan_disabled = owner.error();
      } else {
        lan_disabled = disabled_lan_peers(t.db->value);
      }
      assembled = slot.reconcile(t.db->value, cfg);
      if (!roster_restored) {
        // Set before the attempt, so a failed restore costs this pass its session but is not
        // repeated here on the next one.
        roster_restored = true;
        RosterApplied restored = restore_roster(slot, t.db->value, cfg.account_id, t.status, t.events);
        if (!restored.stored.ok()) assembled = restored.stored;
      }
    }
    // Stays empty unless the session authenticates; session_ended then leaves the back-off
    // untouched.
    std::optional<SteadyTime> authed_at;
    std::optional<std::string> failure;
    if (!assembled.ok()) {
      set_status(t.status, t.events, [&](SyncStatus& s) {
        s.state = "offline";
        s.configured = true;
        s.error = assembled.error().message;
        slot.apply_status(s);
      });
      failure = assembled.error().message;
    } else {
      set_status(t.status, t.events, [&](SyncStatus& s) {
        s.state = "connecting";
        s.configured = true;
        s.account_id = cfg.account_id;
        s.server_url = cfg.server_url;
        s.device_id = cfg.device_id;
        s.peers_online = 0;
        slot.apply_status(s);
        if (lan_disabled) {
          s.lan_disabled = *lan_disabled;
          s.lan_warning.reset();
        } else {
          s.lan_warning = lan_disabled.error().message;
        }
      });
      Session session{t, cfg, slot, hub, ex, ++sessions, nullptr, nullptr, {}, SteadyTime{}, boot_memory};
      session.lan = &lan;
      session.lan_on = lan_disabled.ok();
      // A dial round at once, when an engine runs.
      if (slot.dialer) slot.dialer->kick();
      SessionResult result = co_await session.run(authed_at);
      if (session.ws) session.ws->abort();
      session.relay.reset();
      session.ws.reset();

      // The session is over, however it ended.
      slot.relay_data.clear();
      {
        // The scope releases the ops lock before ops_changed is raised.
        auto ops = ops_serve::lock_ops(*slot.ops);
        ops->clear_relay_yields();
      }
      slot.ops_changed->raise();
      {
        // The engine's own outputs for the lost relay come first and the restored roster's follow,
        // all dispatched once the database lock is gone.
        engine::Outputs down;
        if (slot.engine) down = slot.engine->engine.on_relay_session_down();
        RosterApplied restored;
        {
          std::lock_guard lock(t.db->mutex);
          restored = restore_roster(slot, t.db->value, cfg.account_id, t.status, t.events);
        }
        down.insert(down.end(), std::make_move_iterator(restored.outputs.begin()),
                    std::make_move_iterator(restored.outputs.end()));
        // The stored identity may have changed while the session ran; the outputs belong to the
        // old one and are then discarded.
        if (!down.empty() && identity_still_current(t.db, cfg.account_id, cfg.device_id, cfg.k_acc.view(),
                                                    cfg.device_key.view())) {
          // The null relay leaves LAN links as the only way out.
          deck::Deck offline{t.db, t.clock, t.status, t.events, cfg, slot, nullptr, t.time.now()};
          Status routed = offline.dispatch(std::move(down));
          if (!routed.ok()) {
            set_status(t.status, t.events, [&](SyncStatus& s) { s.lan_warning = routed.error().message; });
          }
        }
        if (!restored.stored.ok()) {
          set_status(t.status, t.events, [&](SyncStatus& s) { s.error = restored.stored.error().message; });
        }
      }
      // Done before the result is examined, so every kind of ending counts; a reload replaces the
      // outcome with a fresh back-off.
      session_ended(backoff, t.timing, authed_at, t.time.now());
      // Whatever comes next, LAN peers hear from this device at once.
      if (!lan.hello_deadline) lan.hello_deadline = t.time.now();
      if (auto* end = std::get_if<SessionEnd>(&result)) {
        if (*end == SessionEnd::Stop) break;
        if (*end == SessionEnd::Restart) {
          exit.restart_required = session.restart_text;
          break;
        }
        if (*end == SessionEnd::Reload) {
          backoff = fresh_backoff(t.timing);
          continue;
        }
        // The initial sync found too little room: the pause is the wait,
        // and the back-off stays as it was. The text that says why is in
        // the status already.
        set_status(t.status, t.events, [&](SyncStatus& s) {
          s.state = "offline";
          s.peers_online = 0;
        });
        const WaitEnd paused =
            co_await park(hub, t, ex, t.time.now() + t.timing.disk_pause, kDiskPauseText, slot, lan, &cfg);
        if (paused == WaitEnd::Stop) break;
        // When the pause simply runs out, the back-off is kept and the next pass dials without a
        // further wait.
        if (paused == WaitEnd::Reload) backoff = fresh_backoff(t.timing);
        continue;
      }
      failure = std::get<Error>(result).message;
      set_status(t.status, t.events, [&](SyncStatus& s) {
        s.state = "offline";
        s.peers_online = 0;
        s.error = *failure;
        slot.apply_status(s);
      });
    }
    if (t.shutdown->requested()) break;
    // The jitter is added after the back-off has doubled and is not stored in it. A wait of 4000
    // ms with a jitter of 160 parks for 4160 ms, and the sum may exceed backoff_max by up to 499
    // ms.
    const auto wait = take_wait(backoff, t.timing) + std::chrono::milliseconds(jitter_ms());
    const std::string_view reason = assembled.ok() ? kReconnectingText : kAssemblyRetryText;
    // The first offline hello round comes at once.
    if (!lan.hello_deadline) lan.hello_deadline = t.time.now();
    const WaitEnd waited = co_await park(hub, t, ex, t.time.now() + wait, reason, slot, lan, &cfg);
    if (waited == WaitEnd::Stop) break;
    // A wait that reaches its deadline keeps the doubled back-off for the next failure.
    if (waited == WaitEnd::Reload) backoff = fresh_backoff(t.timing);
  }

  // The sources are told first: the adopt source waits on this watch, and the LAN sources check
  // the channel before they post.
  hub.ended->request();
  hub.channel->close();
  control->close();
  // The links go, and their pumps end: a pump waiting on a full report
  // queue, and the sources waiting on them, end with the queues closed.
  slot.lan.clear();
  slot.lan.reports->inbound.close();
  slot.lan.reports->faults.close();
  if (lan.adopt) lan.adopt->close();
  deregister_seat(slot);
  co_return exit;
}

asio::awaitable<void> run_body(Transport transport) {
  // Copied before the transport is moved into run, since the slot is needed after run has
  // finished.
  RestartSlot restart = transport.restart;
  TransportExit exit = co_await run(std::move(transport));
  if (exit.restart_required && restart) {
    std::lock_guard lock(restart->mutex);
    restart->value = *exit.restart_required;
  }
}

}  // namespace quorvel::sync::transport
