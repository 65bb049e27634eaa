/*
 * Runs one authenticated relay connection from start to end as a chain of coroutines. A detached
 * reader turns socket items into events stamped with the session number, and these join requests,
 * deadlines, import jobs, LAN traffic and ticks in the hub's queue. The main loop takes one event
 * at a time, so its steps never overlap, and finishes with either an error or a SessionEnd. The
 * socket and the relay must be set up before the reader and the engine start using them. When an
 * import is still running at the end, a second loop consumes events until it is over, and only
 * then is the result returned.
 */
#include "sync/transport/session/session.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sync/transport/common/server_texts.h"
#include "sync/transport/lan/lan_dial_tick.h"
#include "sync/transport/session/run.h"
#include "sync_proto/decode.h"

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

void Session::start_reader() {
  // The reader is detached and may outlive the session, so it captures copies and never `this`;
  // its shared pointer keeps the socket client alive until it returns.
  asio::co_spawn(
      ex,
      [ws = ws, channel = hub.channel, ended = hub.ended, session = number, time = t.time,
       period = t.timing.tick]() -> asio::awaitable<void> {
        for (;;) {
          // Bounded waits, so that the timers of a long session settle.
          WsItem item = co_await ws->next(time.now() + period, *ended);
          // A time-out only ends one bounded wait: no event is posted and no silence is judged
          // here, since tick() does that from last_frame.
          if (std::holds_alternative<ws_item::TimedOut>(item)) continue;
          const bool more =
              std::holds_alternative<ws_item::Binary>(item) || std::holds_alternative<ws_item::OtherFrame>(item);
          if (std::holds_alternative<ws_item::Shutdown>(item)) co_return;
          Event event = ev::Frame{session, std::move(item)};
          co_await post_event(channel, std::move(event));
          // A close, an end or an error is the last item of a socket, so it is posted once and the
          // reader stops. A closed channel means that nobody takes events any more.
          if (!more || !channel->is_open()) co_return;
        }
      },
      asio::detached);
}

asio::awaitable<SessionResult> Session::connected(AuthedSocket authed,
                                         std::optional<SteadyTime>& authed_at) {
  // Checked before any member is touched: a stale identity leaves authed_at as the caller passed
  // it and starts no reader.
  if (!identity_current()) co_return SessionEnd::Reload;
  authed_at = t.time.now();
  // No offline hello rounds while a session is up.
  lan->hello_deadline.reset();
  ws = std::shared_ptr<WsClient>(std::move(authed.ws));
  nonce = std::move(authed.nonce);
  // The callback holds a plain pointer, so relay must not send once ws has been released or
  // replaced.
  relay = std::make_unique<RelaySession>([w = ws.get()](sync_proto::ClientMsg msg) { return send_client(*w, msg); },
                                         lan_on);
  // The silence limit in tick() counts from here; without this the first tick would measure from
  // an older value.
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

asio::awaitable<SessionResult> Session::wait_for_import(SessionResult result) {
  // Stopping only asks the import to cancel. The loop below still waits for its job event, because
  // the import keeps the database until then.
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
        // A config change replaces an error, so that the session reloads, but an end already
        // decided, such as Stop, stays.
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
          // This overrides even Stop or Reload.
          restart_text = *end.restart;
          result = SessionEnd::Restart;
        }
      }
    }
  }
  co_return result;
}

asio::awaitable<SessionResult> Session::loop() {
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
      // Cleared so that arm_lan_timers at the bottom of the loop can arm the next dial. A deadline
      // whose id is not dial_timer falls through to the branch below.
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
        // Only the pairing deadline needs a current identity; the administration and roster
        // deadlines merely answer whoever waits. on_deadline compares ids again, so a replaced
        // timer does nothing.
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
      // With number at 5, a frame stamped 4 is still in the queue from the previous reader: it
      // must neither refresh last_frame nor reach on_server.
      if (frame->session != number) continue;
      // Frames without a binary message count as well, so a pong is enough to keep a quiet session
      // alive.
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
        // local_ops() locks the database, which the import holds, and would stall this loop. A
        // flag is enough, as many changes need just one later pass.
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
      // One event may stand for several links, so the queue is drained. The first failing link
      // stops the draining and ends the session.
      while (step.ok() && lan->adopt) {
        std::optional<AdoptedLink> link = lan->adopt->try_take();
        if (!link) break;
        step = deck().lan_adopt(std::move(*link));
      }
    }
    if (!step.ok()) co_return step.error();
    // Reached only after a step that succeeded. Steps may have moved deadlines, so the timers are
    // brought up to date before the next wait; the skipped stale events above changed nothing and
    // need no such pass.
    arm_lan_timers(hub, t, slot, *lan, ex, true);
    rearm_pair();
    // Bounds the sends still recorded in relay->sent; reaching the limit ends the session with an
    // error instead of letting the table grow.
    if (relay->sent.size() >= kMaxAwaiting) co_return fail(std::string(kTooManyAwaitingText));
    arm_boot_timer();
  }
}

}  // namespace quorvel::sync::transport::run_loop
