#include "sync/transport/session/session.h"

#include <mutex>

#include "sync/transport/session/run.h"

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

Status Session::local_ops() {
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

Status Session::tick() {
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

SessionFlows Session::flows() const { return SessionFlows{slot.engine.has_value(), pair.has_value(), roster, admin}; }

// A pairing, administration or roster request while connected. Returns
// true when the identity changed: the session then reloads. A send that
// fails ends the session; what it recorded is answered by end_flows.
Result<bool> Session::on_request(Control& control) {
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
void Session::on_deadline(uint64_t id) {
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
void Session::end_flows() {
  roster::settle_admin(admin, fail(std::string(roster::kAdminDisconnectText)));
  roster.end_session();
  set_status(t.status, t.events, [](SyncStatus& s) { s.roster = std::nullopt; });
}

}  // namespace quorvel::sync::transport::run_loop
