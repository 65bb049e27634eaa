#include "sync/transport/session/session.h"

#include <mutex>

#include "sync/transport/common/server_texts.h"

namespace quorvel::sync::transport::run_loop {

namespace asio = boost::asio;

Status Session::on_roster(const ServerMsg::Roster& msg) {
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
void Session::on_err(const ServerMsg::Err& err) {
  const std::string text = human_err(err.code, err.msg);
  if (late_err_to_status || !roster::settle_admin_by_err(admin, err.code, text)) {
    set_error(text);
    // A pairing's error outside a pairing is about one that is over.
    if (is_pairing_err(err.code)) stale_pairing_error = text;
  }
}

// A pairing succeeded: an error left by an earlier one no longer
// describes how sync stands.
void Session::on_pair_done() {
  if (!stale_pairing_error) return;
  const std::string stale = *std::exchange(stale_pairing_error, std::nullopt);
  set_status(t.status, t.events, [&](SyncStatus& s) {
    if (s.error == stale) s.error.reset();
  });
}

PairPort Session::pair_port() {
  auto send = [w = ws.get()](const sync_proto::ClientMsg& m) { return send_client(*w, m); };
  return PairPort{cfg, t.events, std::move(send), t.time.now(), t.timing, [this] { on_pair_done(); }};
}

// Arms the pairing's deadline again when it moved (slot arrival).
void Session::rearm_pair() {
  if (!pair || pair->deadline == pair_armed) return;
  pair_armed = pair->deadline;
  pair_timer = arm_deadline(hub, t, ex, pair->deadline);
}

Status Session::on_server(ServerMsg msg) {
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

}  // namespace quorvel::sync::transport::run_loop
