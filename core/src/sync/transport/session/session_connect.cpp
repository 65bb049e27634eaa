#include "sync/transport/session/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sync/transport/common/ws_endpoint.h"
#include "sync/transport/session/run.h"

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

// Connects while requests are refused; then the connected loop.
asio::awaitable<SessionResult> Session::run(std::optional<SteadyTime>& authed_at) {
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

}  // namespace quorvel::sync::transport::run_loop
