#include "sync/transport/session/run.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/transport/lan/ad_deck.h"
#include "sync/transport/boot/boot_flow.h"
#include "sync/transport/boot/boot_jobs.h"
#include "sync/transport/boot/boot_serve.h"
#include "sync/transport/common/config.h"
#include "sync/transport/session/control_gates.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/engine_slot.h"
#include "sync/lan_net/dial_task.h"
#include "sync/transport/common/identity_check.h"
#include "sync/transport/lan/lan_dial_tick.h"
#include "sync/transport/lan/lan_reports.h"
#include "sync/transport/lan/lan_seat.h"
#include "sync/transport/session/offline_pump.h"
#include "sync/transport/pairing/pair_flow.h"
#include "sync/transport/common/peer_ads.h"
#include "sync/transport/session/reconnect_backoff.h"
#include "sync/transport/session/reconnect_jitter.h"
#include "sync/transport/deck/relay_data.h"
#include "sync/transport/roster_keep.h"
#include "sync/transport/common/roster_sched.h"
#include "sync/transport/session/server_connect.h"
#include "sync/transport/common/server_texts.h"
#include "sync/transport/common/ws_endpoint.h"
#include "sync_proto/decode.h"

namespace quorvel::sync::transport {

namespace asio = boost::asio;
using sync_proto::ServerMsg;

namespace {

// Everything the runtime waits for arrives as one event on one channel,
// from a small task per source; the loop takes one event at a time.
namespace ev {
struct Request {
  Control control;
};
struct ControlClosed {};
struct OpLog {};
struct OpsChanged {};
struct Tick {};
struct Frame {
  uint64_t session = 0;
  WsItem item;
};
struct Connected {
  uint64_t attempt = 0;
  std::shared_ptr<Result<AuthedSocket>> result;
};
struct Deadline {
  uint64_t id = 0;
};
struct Shutdown {};
// A long initial-sync step ended on the blocking pool.
struct BootJob {
  uint64_t session = 0;
  std::shared_ptr<BootJobResult> result;
};
// What a LAN link's read pump accepted, and a pump's failure.
struct LanIn {
  LanInbound inbound;
};
struct LanFaulted {
  LanFault fault;
};
// Links wait in the queue of adopted links.
struct Adopt {};
}  // namespace ev

using Event = std::variant<std::monostate, ev::Request, ev::ControlClosed, ev::OpLog, ev::OpsChanged, ev::Tick,
                           ev::Frame, ev::Connected, ev::Deadline, ev::Shutdown, ev::BootJob, ev::LanIn,
                           ev::LanFaulted, ev::Adopt>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

struct Hub {
  std::shared_ptr<Channel> channel;
  // Set when the runtime's shutdown watch is, or when run ends: every
  // source's wait then ends.
  std::shared_ptr<ShutdownWatch> ended = std::make_shared<ShutdownWatch>();
  uint64_t next_id = 0;

  asio::awaitable<Event> next() {
    std::tuple<boost::system::error_code, Event> got =
        co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(got)) co_return Event(ev::Shutdown{});
    Event event = std::move(std::get<1>(got));
    co_return event;
  }
};

// Callers build the event in a variable of their own first: g++ 12 destroys
// a temporary inside a co_await expression twice.
asio::awaitable<void> post_event(std::shared_ptr<Channel> channel, Event event) {
  co_await channel->async_send(boost::system::error_code(), std::move(event),
                               asio::as_tuple(asio::use_awaitable));
}

// A free function, not a lambda: a coroutine keeps its parameters, never
// the captures of a closure that is gone.
asio::awaitable<void> notice_source(std::shared_ptr<Channel> channel, std::shared_ptr<ShutdownWatch> ended,
                                    std::shared_ptr<OpLogNotice> notice, bool ops) {
  for (;;) {
    const Wake wake = co_await notice->async_wait(*ended, asio::use_awaitable);
    if (wake == Wake::Shutdown || !channel->is_open()) co_return;
    Event event = ops ? Event(ev::OpsChanged{}) : Event(ev::OpLog{});
    co_await post_event(channel, std::move(event));
  }
}

// Tells the loop and every other source once the runtime's shutdown watch
// is set. It also ends when the loop ended on its own (a closed control
// queue): a wait left on the runtime's watch would hold this frame, and the
// frame the watch, for ever.
asio::awaitable<void> shutdown_source(std::shared_ptr<Channel> channel, std::shared_ptr<ShutdownWatch> ended,
                                      std::shared_ptr<ShutdownWatch> shutdown) {
  auto on_either = [&](auto handler) {
    // Copies on this call's own stack: once the first watch holds the wait,
    // another thread may resume this coroutine and end its frame (and the
    // parameters the references name) before the second attach.
    std::shared_ptr<ShutdownWatch> first = shutdown;
    std::shared_ptr<ShutdownWatch> second = ended;
    auto wait = std::make_shared<detail::PendingWake>(std::move(handler));
    first->attach(wait);
    second->attach(wait);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(Wake)>(on_either, asio::use_awaitable);
  if (!shutdown->requested()) co_return;
  ended->request();
  co_await post_event(channel, ev::Shutdown{});
}

// Returns the control queue's receiving end, which the run loop closes
// when it ends (its pending receive then ends too).
std::shared_ptr<ControlReceiver> start_sources(Hub& hub, Transport& t, EngineSlot& slot,
                                               const asio::any_io_executor& ex) {
  auto channel = hub.channel;
  auto ended = hub.ended;
  asio::co_spawn(ex, shutdown_source(channel, ended, t.shutdown), asio::detached);
  asio::co_spawn(ex, notice_source(channel, ended, t.oplog, false), asio::detached);
  asio::co_spawn(ex, notice_source(channel, ended, slot.ops_changed, true), asio::detached);
  asio::co_spawn(
      ex,
      [channel, ended, time = t.time, period = t.timing.tick]() -> asio::awaitable<void> {
        SteadyTime due = time.now() + period;
        for (;;) {
          const Wake wake = co_await time.async_wait_until(due, *ended, asio::use_awaitable);
          if (wake == Wake::Shutdown || !channel->is_open()) co_return;
          co_await post_event(channel, ev::Tick{});
          // A late tick is not made up: the next is a full period later.
          due = std::max(due + period, time.now());
        }
      },
      asio::detached);
  auto control = std::make_shared<ControlReceiver>(std::move(t.control));
  asio::co_spawn(
      ex,
      [channel, control]() -> asio::awaitable<void> {
        for (;;) {
          std::tuple<boost::system::error_code, Control> got =
              co_await control->async_receive(asio::as_tuple(asio::use_awaitable));
          if (std::get<0>(got)) {
            co_await post_event(channel, ev::ControlClosed{});
            co_return;
          }
          Event event = ev::Request{std::move(std::get<1>(got))};
          co_await post_event(channel, std::move(event));
          if (!channel->is_open()) co_return;
        }
      },
      asio::detached);
  return control;
}

uint64_t arm_deadline(Hub& hub, const Transport& t, const asio::any_io_executor& ex, SteadyTime at) {
  const uint64_t id = ++hub.next_id;
  asio::co_spawn(
      ex,
      [channel = hub.channel, ended = hub.ended, time = t.time, at, id]() -> asio::awaitable<void> {
        const Wake wake = co_await time.async_wait_until(at, *ended, asio::use_awaitable);
        if (wake == Wake::Ready) co_await post_event(channel, ev::Deadline{id});
      },
      asio::detached);
  return id;
}

// ----- the LAN side of the run loop

// Carries what the link pumps report on one of their queues to the loop,
// one value at a time, each as a `Wrapped` event; the queue closed at the
// runtime's end ends it.
template <class Wrapped, class Queue>
asio::awaitable<void> lan_report_source(std::shared_ptr<Channel> channel, std::shared_ptr<LanReports> reports,
                                        Queue LanReports::*queue) {
  for (;;) {
    auto got = co_await ((*reports).*queue).async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(got) || !channel->is_open()) co_return;
    Event event = Wrapped{std::move(std::get<1>(got))};
    co_await post_event(channel, std::move(event));
  }
}

asio::awaitable<void> adopt_source(std::shared_ptr<Channel> channel, std::shared_ptr<ShutdownWatch> ended,
                                   std::shared_ptr<OpLogNotice> notice) {
  for (;;) {
    const Wake wake = co_await notice->async_wait(*ended, asio::use_awaitable);
    if (wake == Wake::Shutdown || !channel->is_open()) co_return;
    co_await post_event(channel, ev::Adopt{});
  }
}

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
void start_lan(Hub& hub, const Transport& t, EngineSlot& slot, LanSide& lan, const asio::any_io_executor& ex) {
  slot.lan.reports = std::make_shared<LanReports>(ex);
  if (t.blocking) {
    slot.lan.blocking = [pool = t.blocking](std::function<void()> job) { asio::post(pool, std::move(job)); };
  }
  asio::co_spawn(ex, lan_report_source<ev::LanIn>(hub.channel, slot.lan.reports, &LanReports::inbound),
                 asio::detached);
  asio::co_spawn(ex, lan_report_source<ev::LanFaulted>(hub.channel, slot.lan.reports, &LanReports::faults),
                 asio::detached);
  if (!t.lan) return;
  lan.adopt = std::make_shared<AdoptQueue>();
  lan.adopt->set_on_put([notice = lan.adopt_notice] { notice->raise(); });
  slot.lan_seat = AdmitSeat{t.lan->space_id, t.lan->admission, lan.adopt, t.lan->ticket, {}};
  lan_net::DialerEnv env = lan_net::real_dialer_env(lan_net::dial_task_spawn(ex, lan_net::DialOptions{t.time}));
  // The rounds' instants are the runtime's time, as its timers are.
  env.now = [time = t.time] { return time.now(); };
  env.round_period = t.timing.dial_round;
  slot.dialer_make = EngineSlot::DialerMake{lan.adopt, std::move(env)};
  asio::co_spawn(ex, adopt_source(hub.channel, hub.ended, lan.adopt_notice), asio::detached);
}

// Arms the hello round's and the dial round's timers again where their
// instants moved. The dial round fires only while an engine runs.
// Without a configuration neither fires.
void arm_lan_timers(Hub& hub, const Transport& t, const EngineSlot& slot, LanSide& lan,
                    const asio::any_io_executor& ex, bool lan_timers) {
  if (!lan_timers) {
    // A timer already armed still fires; disarmed, its event is ignored.
    lan.hello_armed.reset();
    lan.dial_armed.reset();
    return;
  }
  if (lan.hello_deadline != lan.hello_armed) {
    lan.hello_armed = lan.hello_deadline;
    lan.hello_timer = lan.hello_armed ? arm_deadline(hub, t, ex, *lan.hello_armed) : 0;
  }
  std::optional<SteadyTime> dial = slot.engine && slot.dialer ? slot.dialer->next_round() : std::nullopt;
  if (dial != lan.dial_armed) {
    lan.dial_armed = dial;
    lan.dial_timer = dial ? arm_deadline(hub, t, ex, *dial) : 0;
  }
}

// The offline pump's event for a loop event, if it is one. A fired LAN
// timer is disarmed here.
std::optional<PumpEvent> pump_event_of(Event& event, LanSide& lan) {
  if (std::holds_alternative<ev::Tick>(event)) return pump_event::Tick{};
  if (std::holds_alternative<ev::OpLog>(event)) return pump_event::LocalOps{};
  if (std::holds_alternative<ev::OpsChanged>(event)) return pump_event::OpsChanged{};
  if (auto* in = std::get_if<ev::LanIn>(&event)) return pump_event::Inbound{std::move(in->inbound)};
  if (auto* faulted = std::get_if<ev::LanFaulted>(&event)) return pump_event::Fault{std::move(faulted->fault)};
  if (auto* fired = std::get_if<ev::Deadline>(&event)) {
    if (lan.hello_armed && fired->id == lan.hello_timer) {
      lan.hello_armed.reset();
      return pump_event::HelloRound{};
    }
    if (lan.dial_armed && fired->id == lan.dial_timer) {
      lan.dial_armed.reset();
      return pump_event::DialRound{};
    }
  }
  return std::nullopt;
}

// Applies a loop event through the offline pump (links waiting for
// adoption one after another); true when the runtime must reload.
bool offline_apply(Event& event, Hub& hub, const Transport& t, EngineSlot& slot, LanSide& lan,
                   const asio::any_io_executor& ex, const SyncConfig* cfg) {
  const PumpPieces pieces{t.db, t.clock, t.status, t.events, slot, t.time.now(), t.timing.hello_round};
  bool reload = false;
  if (std::holds_alternative<ev::Adopt>(event)) {
    while (!reload && lan.adopt) {
      std::optional<AdoptedLink> link = lan.adopt->try_take();
      if (!link) break;
      reload = pump_apply(pump_event::Adopted{std::move(*link)}, pieces, cfg, lan.hello_deadline);
    }
  } else if (std::optional<PumpEvent> pumped = pump_event_of(event, lan)) {
    reload = pump_apply(std::move(*pumped), pieces, cfg, lan.hello_deadline);
  }
  arm_lan_timers(hub, t, slot, lan, ex, cfg != nullptr);
  return reload;
}

// Answers a request that cannot be served now with `text`.
void refuse(Control& request, std::string_view text) {
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (!std::is_same_v<K, Control::ConfigChanged>) std::move(kind.reply).send(fail(std::string(text)));
      },
      request.kind);
}

// A command's reply as the roster and administration state keep it; left
// unanswered, the command sees its reply closed.
roster::Answer answer_of(Reply<void> reply) {
  return [held = std::make_shared<Reply<void>>(std::move(reply))](Status result) {
    std::move(*held).send(std::move(result));
  };
}

enum class WaitEnd { Deadline, Reload, Stop };

// A wait of the run loop: requests get `reason`, a configuration notice
// reloads, a closed queue or the shutdown stops; until `deadline` when
// there is one.
// With the engine slot's LAN side, every LAN and timer event goes to the
// offline pump, which applies it only when `cfg` is given.
asio::awaitable<WaitEnd> park(Hub& hub, const Transport& t, const asio::any_io_executor& ex,
                              std::optional<SteadyTime> deadline, std::string_view reason, EngineSlot& slot,
                              LanSide& lan, const SyncConfig* cfg) {
  const uint64_t id = deadline ? arm_deadline(hub, t, ex, *deadline) : 0;
  arm_lan_timers(hub, t, slot, lan, ex, cfg != nullptr);
  for (;;) {
    Event event = co_await hub.next();
    if (std::holds_alternative<ev::Shutdown>(event) || std::holds_alternative<ev::ControlClosed>(event)) {
      co_return WaitEnd::Stop;
    }
    if (auto* request = std::get_if<ev::Request>(&event)) {
      if (std::holds_alternative<Control::ConfigChanged>(request->control.kind)) co_return WaitEnd::Reload;
      refuse(request->control, reason);
    }
    if (auto* fired = std::get_if<ev::Deadline>(&event); fired && deadline && fired->id == id) {
      co_return WaitEnd::Deadline;
    }
    if (offline_apply(event, hub, t, slot, lan, ex, cfg)) co_return WaitEnd::Reload;
    // Connect results and frames of ended sessions: their sockets drop here.
  }
}

// DiskPause: the initial sync found too little room; Restart: an imported
// snapshot needs the application started again (the session's text).
enum class SessionEnd { Reload, Stop, DiskPause, Restart };
using SessionResult = std::variant<SessionEnd, Error>;

struct Session {
  Transport& t;
  const SyncConfig& cfg;
  EngineSlot& slot;
  Hub& hub;
  asio::any_io_executor ex;
  uint64_t number = 0;
  std::shared_ptr<WsClient> ws;
  std::unique_ptr<RelaySession> relay;
  std::set<std::string> online;
  SteadyTime last_frame{};

  deck::Deck deck() {
    return deck::Deck{t.db, t.clock, t.status, t.events, cfg, slot, relay.get(), t.time.now()};
  }

  bool identity_current() {
    // The import holds the database lock: nothing can change the stored
    // identity meanwhile, and asking would stall the task until it ends.
    if (boot.importing) return true;
    return identity_still_current(t.db, cfg.account_id, cfg.device_id, cfg.k_acc.view(), cfg.device_key.view());
  }

  Status dispatch(engine::Outputs outputs) {
    if (outputs.empty()) return {};
    return deck().dispatch(std::move(outputs));
  }

  void set_error(std::string text) {
    set_status(t.status, t.events, [&](SyncStatus& s) { s.error = std::move(text); });
  }

  // The session authenticated without an engine: the space waits for its
  // initial sync.
  void relay_session_booting() {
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
  Status relay_session_up() {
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

  Status peer_up(const std::string& peer) {
    if (!slot.engine) return {};
    QV_TRY(dispatch(slot.engine->engine.on_relay_peer_up(peer)));
    engine::Outputs outputs;
    Status noted = slot.engine->engine.on_peer_online_ops(peer, outputs);
    QV_TRY(dispatch(std::move(outputs)));
    return noted;
  }

  // A peer the relay no longer reaches while a LAN link still does is
  // sent a Hello over that link: what it missed then comes by the LAN.
  Status lan_backfill_hello(const std::string& peer) {
    if (slot.lan.live() == 0) return {};
    engine::Outputs hello;
    {
      std::lock_guard lock(t.db->mutex);
      if (!slot.engine->engine.lan_backfill(peer)) return {};
      QV_ASSIGN(hello, slot.engine->engine.make_hello(t.db->value, peer, engine::Route::Lan));
    }
    return dispatch(std::move(hello));
  }

  Status on_peer(const ServerMsg::Peer& peer) {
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

  // ----- the initial sync (boot_flow.h, boot_serve.h)

  Status boot_request() {
    if (slot.engine) return {};
    deck::Deck d = deck();
    return boot.try_request(d);
  }

  // Runs `job` on the blocking pool; its result comes back as an event of
  // this session.
  template <class Job>
  void start_boot_job(Job job) {
    auto work = [job = std::move(job), channel = hub.channel, ex = ex, session = number]() mutable {
      Event event = ev::BootJob{session, std::make_shared<BootJobResult>(job())};
      // The channel goes with the event: once the loop has it, the runtime
      // may end, and the context its channel belongs to with it, before
      // this thread has left this closure.
      asio::co_spawn(ex, post_event(std::move(channel), std::move(event)), asio::detached);
    };
    if (t.blocking) {
      asio::post(t.blocking, std::move(work));
    } else {
      asio::post(asio::system_executor(), std::move(work));
    }
  }

  void start_import(OwnedFile received) {
    import_cancel = std::make_shared<ImportCancel>();
    start_boot_job([db = t.db, clock = t.clock, cancel = import_cancel,
                    file = std::make_shared<OwnedFile>(std::move(received))]() {
      return BootJobResult(import_job(db, clock, std::move(*file), cancel));
    });
  }

  Status on_boot_msg(const std::string& from, boot::BootMsg msg) {
    deck::Deck d = deck();
    if (std::holds_alternative<boot::BootMsg::Req>(msg.body)) {
      if (serve.on_req(d, t.serves_snapshots, from)) {
        start_boot_job([space = t.db_path, dir = t.boot_dir]() { return BootJobResult(make_snapshot_job(space, dir)); });
      }
      return {};
    }
    Result<std::optional<OwnedFile>> complete = boot.on_msg(d, from, std::move(msg));
    if (!complete) return complete.error();
    if (*complete) start_import(std::move(**complete));
    return {};
  }

  // A snapshot was imported: the engine is assembled and the session goes
  // on as a fresh one, with the peers reported online so far, whose op
  // serving starts now.
  Status start_after_import() {
    QV_TRY(relay_session_up());
    for (const std::string& peer : boot.peers) {
      engine::Outputs outputs;
      Status noted = slot.engine->engine.on_peer_online_ops(peer, outputs);
      QV_TRY(dispatch(std::move(outputs)));
      QV_TRY(noted);
    }
    return {};
  }

  // A long step ended. The session's end when the import calls for one.
  Result<std::optional<SessionEnd>> on_boot_job(BootJobResult& result) {
    deck::Deck d = deck();
    if (auto* made = std::get_if<MadeSnapshot>(&result)) {
      QV_TRY(serve.on_made(d, std::move(*made)));
      return std::optional<SessionEnd>();
    }
    import_cancel.reset();
    const ImportEnd end = boot.on_imported(d, std::move(std::get<ImportedSnapshot>(result)), t.boot_commit);
    if (end.disk_pause) return std::optional<SessionEnd>(SessionEnd::DiskPause);
    if (end.restart) {
      restart_text = *end.restart;
      return std::optional<SessionEnd>(SessionEnd::Restart);
    }
    if (end.engine_ready) QV_TRY(start_after_import());
    // What waited for the database meanwhile.
    if (deferred_roster) {
      ServerMsg::Roster roster_msg = std::move(*deferred_roster);
      deferred_roster.reset();
      QV_TRY(on_roster(roster_msg));
    }
    if (std::exchange(deferred_oplog, false)) QV_TRY(local_ops());
    if (std::exchange(deferred_ops_changed, false)) QV_TRY(deck().ops_changed_tick());
    if (end.engine_ready) return std::optional<SessionEnd>();
    QV_TRY(boot_request());
    return std::optional<SessionEnd>();
  }

  // The one timer of the initial sync follows the earlier of the watchdog
  // and the sender's resend.
  void arm_boot_timer() {
    std::optional<SteadyTime> want = boot.deadline;
    if (auto resend = serve.deadline(); resend && (!want || *resend < *want)) want = resend;
    if (want == boot_timer_at) return;
    boot_timer_at = want;
    boot_timer = want ? arm_deadline(hub, t, ex, *want) : 0;
  }

  Status on_boot_timer() {
    boot_timer_at.reset();
    deck::Deck d = deck();
    QV_TRY(boot.on_deadline(d));
    return serve.on_deadline(d);
  }

  Status on_roster(const ServerMsg::Roster& msg) {
    engine::Outputs outputs;
    const std::optional<std::string> refused = roster.on_roster(msg, [&](const auto& devices) {
      RosterApplied applied;
      {
        std::lock_guard lock(t.db->mutex);
        applied = take_server_roster(slot, t.db->value, cfg.account_id, devices, t.status, t.events);
      }
      set_status(t.status, t.events, [&](SyncStatus& s) { s.roster = devices; });
      if (!applied.stored.ok()) set_error(applied.stored.error().message);
      outputs = std::move(applied.outputs);
    });
    if (refused) set_error(*refused);
    return dispatch(std::move(outputs));
  }

  // The server's Err: it answers a waiting administration request it
  // refuses; otherwise, and once a deadline fired (the late answer of an
  // answered request), it is shown. It never ends the session.
  void on_err(const ServerMsg::Err& err) {
    const std::string text = human_err(err.code, err.msg);
    if (late_err_to_status || !roster::settle_admin_by_err(admin, err.code, text)) {
      set_error(text);
      // A pairing's error outside a pairing is about one that is over.
      if (is_pairing_err(err.code)) stale_pairing_error = text;
    }
  }

  // A pairing succeeded: an error left by an earlier one no longer
  // describes how sync stands.
  void on_pair_done() {
    if (!stale_pairing_error) return;
    const std::string stale = *std::exchange(stale_pairing_error, std::nullopt);
    set_status(t.status, t.events, [&](SyncStatus& s) {
      if (s.error == stale) s.error.reset();
    });
  }

  PairPort pair_port() {
    auto send = [w = ws.get()](const sync_proto::ClientMsg& m) { return send_client(*w, m); };
    return PairPort{cfg, t.events, std::move(send), t.time.now(), t.timing, [this] { on_pair_done(); }};
  }

  // Arms the pairing's deadline again when it moved (slot arrival).
  void rearm_pair() {
    if (!pair || pair->deadline == pair_armed) return;
    pair_armed = pair->deadline;
    pair_timer = arm_deadline(hub, t, ex, pair->deadline);
  }

  Status on_server(ServerMsg msg) {
    if (std::optional<Status> paired = on_pair_server(pair, pair_port(), msg, late_err_to_status)) return *paired;
    if (auto* deliver = std::get_if<ServerMsg::Deliver>(&msg.kind)) {
      Result<std::optional<boot::BootMsg>> fed =
          deck().on_wire(deliver->from, deliver->to, deliver->blob, engine::Route::Relay);
      if (!fed) return fed.error();
      if (*fed) return on_boot_msg(deliver->from, std::move(**fed));
      return {};
    }
    if (auto* ack = std::get_if<ServerMsg::Ack>(&msg.kind)) {
      Result<deck::AnswerFollowUp> settled = deck().on_ack(ack->n);
      if (!settled) return settled.error();
      deck::Deck d = deck();
      return serve.on_answer(d, ack->n, "");
    }
    if (auto* nack = std::get_if<ServerMsg::Nack>(&msg.kind)) {
      Result<deck::AnswerFollowUp> settled = deck().on_nack(nack->n, nack->code);
      if (!settled) return settled.error();
      deck::Deck d = deck();
      if (*settled == deck::AnswerFollowUp::BootRotate) {
        boot.rotate();
        QV_TRY(boot.try_request(d));
      }
      return serve.on_answer(d, nack->n, nack->code);
    }
    if (auto* peer = std::get_if<ServerMsg::Peer>(&msg.kind)) return on_peer(*peer);
    if (auto* got = std::get_if<ServerMsg::Roster>(&msg.kind)) {
      // Stored under the database lock: the last one waits for the import.
      if (boot.importing) {
        deferred_roster = std::move(*got);
        return {};
      }
      return on_roster(*got);
    }
    if (auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) {
      on_err(*err);
      return {};
    }
    if (auto* ok = std::get_if<ServerMsg::DeviceAdminOk>(&msg.kind)) {
      roster::on_admin_ok(admin, *ok);
      return {};
    }
    if (auto* nack = std::get_if<ServerMsg::RosterNack>(&msg.kind)) {
      roster.on_nack(nack->n, human_err(nack->code, ""));
      return {};
    }
    return {};  // Pong and the messages of flows this session does not hold
  }

  Status local_ops() {
    engine::Outputs outputs;
    Status step;
    if (slot.engine) {
      std::lock_guard lock(t.db->mutex);
      step = slot.engine->engine.on_local_ops_settled(t.db->value);
      if (step.ok()) step = slot.engine->engine.outbound(t.db->value, outputs);
    }
    Status sent = dispatch(std::move(outputs));
    // The engine's error wins over the dispatch's.
    if (!step.ok()) return step;
    return sent;
  }

  Status tick() {
    if (t.time.now() - last_frame >= t.timing.server_silence) return fail(std::string(kSilentServerText));
    QV_TRY(send_client(*ws, sync_proto::ClientMsg{sync_proto::ClientMsg::Ping{}}));
    // During an import only the steps without the database run.
    if (!boot.importing) {
      if (slot.engine) QV_TRY(dispatch(slot.engine->engine.on_tick()));
      QV_TRY(deck().lan_beat());
      QV_TRY(deck().ops_tick());
      Result<engine::Outputs> reconcile = deck().reconcile_tick();
      if (!reconcile) return reconcile.error();
      QV_TRY(dispatch(std::move(*reconcile)));
      QV_TRY(dispatch(deck().reverify_tick()));
    }
    if (const roster::Started due = roster.on_tick(t.time.now()); due.send) {
      return send_client(*ws, sync_proto::ClientMsg{sync_proto::ClientMsg::RosterReq{due.id}});
    }
    return {};
  }

  SessionFlows flows() const { return SessionFlows{slot.engine.has_value(), pair.has_value(), roster, admin}; }

  // A pairing, administration or roster request while connected. Returns
  // true when the identity changed: the session then reloads. A send that
  // fails ends the session; what it recorded is answered by end_flows.
  Result<bool> on_request(Control& control) {
    if (auto* start = std::get_if<Control::PairStart>(&control.kind)) {
      if (!identity_current()) {
        std::move(start->reply).send(fail(std::string(kEpochPairText)));
        return true;
      }
      if (auto refusal = pair_start_refusal(flows())) {
        std::move(start->reply).send(fail(std::string(*refusal)));
        return false;
      }
      QV_TRY(start_pair(pair, pair_port(), std::move(start->reply)));
      return false;
    }
    if (auto* request = std::get_if<Control::DeviceAdmin>(&control.kind)) {
      if (!identity_current()) {
        std::move(request->reply).send(fail(std::string(kEpochAdminText)));
        return true;
      }
      if (auto refusal = device_admin_refusal(flows(), request->target)) {
        std::move(request->reply).send(fail(std::string(*refusal)));
        return false;
      }
      const sync_proto::ClientMsg msg = device_admin_msg(nonce, cfg.account_id, cfg.device_id,
                                                         cfg.device_key.view(), request->target, request->action);
      const SteadyTime deadline = t.time.now() + t.timing.device_admin;
      admin = roster::AdminFlow{request->target, request->action, answer_of(std::move(request->reply)), deadline};
      admin_timer = arm_deadline(hub, t, ex, deadline);
      QV_TRY(send_client(*ws, msg));
      return false;
    }
    if (auto* refresh = std::get_if<Control::RosterRefresh>(&control.kind)) {
      if (!identity_current()) {
        std::move(refresh->reply).send(fail(std::string(kEpochRosterText)));
        return true;
      }
      if (auto refusal = roster_refresh_refusal(flows())) {
        std::move(refresh->reply).send(fail(std::string(*refusal)));
        return false;
      }
      const roster::Started started = roster.on_ui_request(t.time.now(), answer_of(std::move(refresh->reply)));
      waiter_timer = arm_deadline(hub, t, ex, *roster.waiter_deadline);
      if (!started.send) return false;
      QV_TRY(send_client(*ws, sync_proto::ClientMsg{sync_proto::ClientMsg::RosterReq{started.id}}));
      return false;
    }
    return false;
  }

  // A deadline of the loop: the administration request's or the roster
  // waiter's, when it is still the one the deadline was armed for.
  void on_deadline(uint64_t id) {
    if (pair && id == pair_timer) {
      late_err_to_status = true;
      on_pair_deadline(pair, pair_port());
    }
    if (admin && id == admin_timer) {
      // The server may still answer: its Err then goes to the status.
      late_err_to_status = true;
      roster::settle_admin(admin, fail(std::string(roster::kAdminTimeoutText)));
    }
    if (roster.has_waiter() && id == waiter_timer) roster.on_ui_deadline();
  }

  // The session is over, however it ended: what still waits is answered
  // and the roster of the session is gone from the status.
  void end_flows() {
    roster::settle_admin(admin, fail(std::string(roster::kAdminDisconnectText)));
    roster.end_session();
    set_status(t.status, t.events, [](SyncStatus& s) { s.roster = std::nullopt; });
  }

  void start_reader() {
    asio::co_spawn(
        ex,
        [ws = ws, channel = hub.channel, ended = hub.ended, session = number, time = t.time,
         period = t.timing.tick]() -> asio::awaitable<void> {
          for (;;) {
            // Bounded waits, so that the timers of a long session settle.
            WsItem item = co_await ws->next(time.now() + period, *ended);
            if (std::holds_alternative<ws_item::TimedOut>(item)) continue;
            const bool more =
                std::holds_alternative<ws_item::Binary>(item) || std::holds_alternative<ws_item::OtherFrame>(item);
            if (std::holds_alternative<ws_item::Shutdown>(item)) co_return;
            Event event = ev::Frame{session, std::move(item)};
            co_await post_event(channel, std::move(event));
            if (!more || !channel->is_open()) co_return;
          }
        },
        asio::detached);
  }

  asio::awaitable<SessionResult> connected(AuthedSocket authed,
                                           std::optional<SteadyTime>& authed_at) {
    if (!identity_current()) co_return SessionEnd::Reload;
    authed_at = t.time.now();
    // No offline hello rounds while a session is up.
    lan->hello_deadline.reset();
    ws = std::shared_ptr<WsClient>(std::move(authed.ws));
    nonce = std::move(authed.nonce);
    relay = std::make_unique<RelaySession>([w = ws.get()](sync_proto::ClientMsg msg) { return send_client(*w, msg); },
                                           lan_on);
    last_frame = t.time.now();
    start_reader();
    if (slot.engine) {
      if (Status up = relay_session_up(); !up.ok()) co_return up.error();
    } else {
      relay_session_booting();
    }
    SessionResult result = co_await loop();
    // The import holds the space's connection: the session ends once it
    // has, interrupted when the runtime stops.
    if (boot.importing) result = co_await wait_for_import(std::move(result));
    if (auto* end = std::get_if<SessionEnd>(&result);
        end && (*end == SessionEnd::DiskPause || *end == SessionEnd::Restart)) {
      // A close frame first, as a session that ends on purpose does.
      co_await ws->close(t.time.now() + t.timing.auth_frame, *hub.ended);
    }
    co_return result;
  }

  asio::awaitable<SessionResult> wait_for_import(SessionResult result) {
    auto stop = [&] {
      if (import_cancel) import_cancel->request();
      result = SessionEnd::Stop;
    };
    if (auto* end = std::get_if<SessionEnd>(&result); end && *end == SessionEnd::Stop) stop();
    while (boot.importing) {
      Event event = co_await hub.next();
      if (std::holds_alternative<ev::Shutdown>(event) || std::holds_alternative<ev::ControlClosed>(event)) {
        stop();
      } else if (auto* request = std::get_if<ev::Request>(&event)) {
        if (std::holds_alternative<Control::ConfigChanged>(request->control.kind)) {
          if (!std::holds_alternative<SessionEnd>(result)) result = SessionEnd::Reload;
        } else {
          refuse(request->control, kConnectingText);
        }
      } else if (auto* job = std::get_if<ev::BootJob>(&event); job && job->session == number) {
        // The session is over: what the import calls for waits for the next.
        import_cancel.reset();
        deck::Deck d = deck();
        if (auto* imported = std::get_if<ImportedSnapshot>(job->result.get())) {
          const ImportEnd end = boot.on_imported(d, std::move(*imported), t.boot_commit);
          // Committed but the connection must be opened anew: that wins
          // over how the session ended.
          if (end.restart) {
            restart_text = *end.restart;
            result = SessionEnd::Restart;
          }
        }
      }
    }
    co_return result;
  }

  asio::awaitable<SessionResult> loop() {
    for (;;) {
      // A step may queue many sends: once kWsSendQueue wait to be written,
      // the next event waits until half are, holding the router back.
      Status room = co_await wait_send_room(*ws, t.time, t.timing.server_silence, *hub.ended);
      if (!room) co_return room.error();
      Event event = co_await hub.next();
      Status step;
      if (std::holds_alternative<ev::Shutdown>(event) || std::holds_alternative<ev::ControlClosed>(event)) {
        co_return SessionEnd::Stop;
      } else if (auto* request = std::get_if<ev::Request>(&event)) {
        Control& control = request->control;
        if (std::holds_alternative<Control::ConfigChanged>(control.kind)) co_return SessionEnd::Reload;
        Result<bool> reload = on_request(control);
        if (!reload) co_return reload.error();
        if (*reload) co_return SessionEnd::Reload;
      } else if (auto* dial = std::get_if<ev::Deadline>(&event);
                 dial && lan->dial_armed && dial->id == lan->dial_timer) {
        lan->dial_armed.reset();
        if (!identity_current()) co_return SessionEnd::Reload;
        // A listener changed since this session advertised it is announced
        // through the relay, which attaches the advertisement.
        step = dispatch(lan_dial_tick(t.db, t.status, t.events, cfg, slot, &relay->face));
      } else if (auto* fired = std::get_if<ev::Deadline>(&event)) {
        if (boot_timer_at && fired->id == boot_timer) {
          if (!identity_current()) co_return SessionEnd::Reload;
          step = on_boot_timer();
        } else {
          if (pair && fired->id == pair_timer && !identity_current()) co_return SessionEnd::Reload;
          on_deadline(fired->id);
        }
      } else if (auto* job = std::get_if<ev::BootJob>(&event)) {
        // A job of an earlier session: its file goes with the event.
        if (job->session != number) continue;
        Result<std::optional<SessionEnd>> end = on_boot_job(*job->result);
        if (!end) co_return end.error();
        if (*end) co_return **end;
      } else if (auto* frame = std::get_if<ev::Frame>(&event)) {
        if (frame->session != number) continue;
        last_frame = t.time.now();
        if (!identity_current()) co_return SessionEnd::Reload;
        WsItem& item = frame->item;
        if (auto* binary = std::get_if<ws_item::Binary>(&item)) {
          auto decoded = sync_proto::decode(binary->bytes);
          auto* msg = std::get_if<ServerMsg>(&decoded);
          if (msg == nullptr) co_return fail(std::string(kUndecodableText));
          step = on_server(std::move(*msg));
          if (step.ok() && boot.disk_pause) co_return SessionEnd::DiskPause;
        } else if (std::holds_alternative<ws_item::CloseFrame>(item)) {
          co_return fail("服务器关闭了连接");
        } else if (std::holds_alternative<ws_item::Ended>(item)) {
          co_return fail("连接断开");
        } else if (auto* read = std::get_if<ws_item::ReadError>(&item)) {
          co_return fail(fmt::format("连接错误:{}", read->text));
        } else if (auto* write = std::get_if<ws_item::SendError>(&item)) {
          co_return fail(fmt::format("发送失败:{}", write->text));
        }
      } else if (std::holds_alternative<ev::OpLog>(event)) {
        if (!identity_current()) co_return SessionEnd::Reload;
        // The import's own writes raise it too; the engine learns of them
        // when it starts.
        if (boot.importing) {
          deferred_oplog = true;
        } else {
          step = local_ops();
        }
      } else if (std::holds_alternative<ev::OpsChanged>(event)) {
        if (!identity_current()) co_return SessionEnd::Reload;
        if (boot.importing) {
          deferred_ops_changed = true;
        } else {
          step = deck().ops_changed_tick();
        }
      } else if (std::holds_alternative<ev::Tick>(event)) {
        if (!identity_current()) co_return SessionEnd::Reload;
        step = tick();
      } else if (auto* in = std::get_if<ev::LanIn>(&event)) {
        if (!identity_current()) co_return SessionEnd::Reload;
        step = deck().lan_event(std::move(in->inbound));
      } else if (auto* faulted = std::get_if<ev::LanFaulted>(&event)) {
        if (!identity_current()) co_return SessionEnd::Reload;
        step = deck().lan_fault(faulted->fault);
      } else if (std::holds_alternative<ev::Adopt>(event)) {
        if (!identity_current()) co_return SessionEnd::Reload;
        while (step.ok() && lan->adopt) {
          std::optional<AdoptedLink> link = lan->adopt->try_take();
          if (!link) break;
          step = deck().lan_adopt(std::move(*link));
        }
      }
      if (!step.ok()) co_return step.error();
      arm_lan_timers(hub, t, slot, *lan, ex, true);
      rearm_pair();
      if (relay->sent.size() >= kMaxAwaiting) co_return fail(std::string(kTooManyAwaitingText));
      arm_boot_timer();
    }
  }

  // Connects while requests are refused; then the connected loop.
  asio::awaitable<SessionResult> run(std::optional<SteadyTime>& authed_at) {
    Result<std::string> endpoint = ws_endpoint(cfg.server_url);
    if (!endpoint) co_return endpoint.error();
    const uint64_t attempt = number;
    // LAN peers hear from this device while it dials: the first offline
    // hello round comes at once when none is due.
    if (!lan->hello_deadline) lan->hello_deadline = t.time.now();
    // The dial round kicked for this session, and that hello round.
    arm_lan_timers(hub, t, slot, *lan, ex, true);
    ServerDial dial{ex, t.time, t.timing, WsOptions{kMaxServerMessage, t.extra_roots_pem}};
    // However this phase ends (a reload, a stop), an unfinished attempt
    // ends with it and drops its socket: it must not linger until its own
    // time limits.
    auto dropped = std::make_shared<ShutdownWatch>();
    struct DropAttempt {
      std::shared_ptr<ShutdownWatch> watch;
      ~DropAttempt() { watch->request(); }
    } drop_attempt{dropped};
    asio::co_spawn(
        ex,
        [dial, endpoint = *endpoint, cfg = cfg, channel = hub.channel, dropped,
         attempt]() -> asio::awaitable<void> {
          Result<AuthedSocket> authed = co_await connect_and_auth(dial, endpoint, cfg, *dropped);
          auto result = std::make_shared<Result<AuthedSocket>>(std::move(authed));
          Event event = ev::Connected{attempt, std::move(result)};
          co_await post_event(channel, std::move(event));
        },
        asio::detached);
    for (;;) {
      Event event = co_await hub.next();
      if (std::holds_alternative<ev::Shutdown>(event) || std::holds_alternative<ev::ControlClosed>(event)) {
        co_return SessionEnd::Stop;
      }
      if (auto* request = std::get_if<ev::Request>(&event)) {
        if (std::holds_alternative<Control::ConfigChanged>(request->control.kind)) co_return SessionEnd::Reload;
        refuse(request->control, kConnectingText);
      }
      if (auto* done = std::get_if<ev::Connected>(&event); done && done->attempt == attempt) {
        if (!done->result->ok()) co_return done->result->error();
        SessionResult result = co_await connected(std::move(done->result->value()), authed_at);
        end_flows();
        co_return result;
      }
      // While it dials and signs in, the offline pump goes on.
      if (offline_apply(event, hub, t, slot, *lan, ex, &cfg)) co_return SessionEnd::Reload;
    }
  }

  // The initial sync's memory of failed imports, kept by the run loop.
  BootMemory& boot_memory;
  BootFlow boot{t.boot_dir, t.timing.boot_watchdog, t.free_space, boot_memory, {}, {}, {}, {}, false, false};
  BootServe serve{};
  // Set while an import runs on the blocking pool.
  std::shared_ptr<ImportCancel> import_cancel{};
  // The armed initial-sync timer and its instant.
  uint64_t boot_timer = 0;
  std::optional<SteadyTime> boot_timer_at{};
  // Steps that need the database, held back while an import runs.
  std::optional<ServerMsg::Roster> deferred_roster{};
  bool deferred_oplog = false;
  bool deferred_ops_changed = false;
  // Set when an imported snapshot needs the application restarted.
  std::optional<std::string> restart_text{};
  // The Challenge's nonce, which a DeviceAdmin signs.
  std::vector<uint8_t> nonce{};
  // Whether the stored LAN advertisements were reconciled and readable
  // before the session: it advertises and absorbs only then.
  bool lan_on = false;
  roster::RosterSched roster{t.timing.roster_fetch_ttl(), t.timing.roster_waiter};
  std::optional<roster::AdminFlow> admin{};
  // Set once an administration deadline fired: a later Err is shown.
  bool late_err_to_status = false;
  // The text of a pairing's error that came outside a pairing and went to
  // the status; a later pairing that succeeds clears it there.
  std::optional<std::string> stale_pairing_error{};
  // The one pairing this session runs as the opening device, and the
  // deadline armed for it.
  std::optional<PairFlow> pair{};
  uint64_t pair_timer = 0;
  SteadyTime pair_armed{};
  // The deadlines armed for `admin` and for the roster's waiter.
  uint64_t admin_timer = 0;
  uint64_t waiter_timer = 0;
  // The run loop's LAN side; set right after the session is made.
  LanSide* lan = nullptr;
};

}  // namespace

asio::awaitable<TransportExit> run(Transport t) {
  const auto ex = co_await asio::this_coro::executor;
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
    Result<std::optional<SyncConfig>> loaded = std::optional<SyncConfig>();
    {
      std::lock_guard lock(t.db->mutex);
      loaded = load_config(t.db->value);
    }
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
      if (co_await park(hub, t, ex, std::nullopt, reason, slot, lan, nullptr) == WaitEnd::Stop) break;
      continue;
    }
    Result<std::optional<std::string>> blocked = std::optional<std::string>();
    {
      std::lock_guard lock(t.db->mutex);
      blocked = pending_identity_block(t.db->value);
    }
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
      std::lock_guard lock(t.db->mutex);
      if (Status owner = reconcile_lan_ad_owner(t.db->value, cfg); !owner.ok()) {
        lan_disabled = owner.error();
      } else {
        lan_disabled = disabled_lan_peers(t.db->value);
      }
      assembled = slot.reconcile(t.db->value, cfg);
      if (!roster_restored) {
        roster_restored = true;
        RosterApplied restored = restore_roster(slot, t.db->value, cfg.account_id, t.status, t.events);
        if (!restored.stored.ok()) assembled = restored.stored;
      }
    }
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
        auto ops = ops_serve::lock_ops(*slot.ops);
        ops->clear_relay_yields();
      }
      slot.ops_changed->raise();
      {
        engine::Outputs down;
        if (slot.engine) down = slot.engine->engine.on_relay_session_down();
        RosterApplied restored;
        {
          std::lock_guard lock(t.db->mutex);
          restored = restore_roster(slot, t.db->value, cfg.account_id, t.status, t.events);
        }
        down.insert(down.end(), std::make_move_iterator(restored.outputs.begin()),
                    std::make_move_iterator(restored.outputs.end()));
        if (!down.empty() && identity_still_current(t.db, cfg.account_id, cfg.device_id, cfg.k_acc.view(),
                                                    cfg.device_key.view())) {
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
    const auto wait = take_wait(backoff, t.timing) + std::chrono::milliseconds(jitter_ms());
    const std::string_view reason = assembled.ok() ? kReconnectingText : kAssemblyRetryText;
    // The first offline hello round comes at once.
    if (!lan.hello_deadline) lan.hello_deadline = t.time.now();
    const WaitEnd waited = co_await park(hub, t, ex, t.time.now() + wait, reason, slot, lan, &cfg);
    if (waited == WaitEnd::Stop) break;
    if (waited == WaitEnd::Reload) backoff = fresh_backoff(t.timing);
  }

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
  RestartSlot restart = transport.restart;
  TransportExit exit = co_await run(std::move(transport));
  if (exit.restart_required && restart) {
    std::lock_guard lock(restart->mutex);
    restart->value = *exit.restart_required;
  }
}

}  // namespace quorvel::sync::transport
