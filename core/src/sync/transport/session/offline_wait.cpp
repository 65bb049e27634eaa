#include "sync/transport/session/offline_wait.h"

#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/lan_net/dial_task.h"
#include "sync/transport/session/offline_pump.h"

namespace quorvel::sync::transport::run_loop {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace quorvel::sync::transport::run_loop
