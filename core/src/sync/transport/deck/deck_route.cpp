// The Deck's outbound side (routing engine outputs over the relay and LAN
// links) and the notices it shows the user.
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/engine/msg_domain.h"
#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/transport/lan/ad_deck.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/lan/lan_frames.h"

namespace quorvel::sync::transport::deck {

namespace {

using engine::Lane;
using engine::Route;

bool is_broadcast(const std::string& to) { return to == crypto::kAllDevices; }

// Every lane other than Direct is sent as Mail.
sync_proto::Lane proto_lane(Lane lane) {
  return lane == Lane::Direct ? sync_proto::Lane::Direct : sync_proto::Lane::Mail;
}

// Needs a list that is already sorted. Adding b to {a, c} gives {a, b, c}, and adding b again
// changes nothing, so repeated events for one origin do not pile up.
void insert_sorted(std::vector<std::string>& list, const std::string& value) {
  auto at = std::lower_bound(list.begin(), list.end(), value);
  if (at == list.end() || *at != value) list.insert(at, value);
}

// The notice kinds whose toasts the slot's ToastGate holds back.
enum GatedToast : int { kRenumbered = 0, kFrozen = 2, kQuarantined = 4 };

}  // namespace

void Deck::set_error(std::string text) {
  set_status(status, events, [&](SyncStatus& s) { s.error = std::move(text); });
}

// Written to a different field than set_error, so a link warning does not replace an error on
// display. Within the field the newest text wins.
void Deck::set_warning(std::string text) {
  set_status(status, events, [&](SyncStatus& s) { s.lan_warning = std::move(text); });
}

// ------------------------------------------------------------------ dispatch

Status Deck::dispatch(engine::Outputs outputs) {
  // A queue, not recursion: with outputs A and B, where routing A yields C, the order is A, B, C.
  // Routing therefore never nests, however long a chain of follow-ups gets. The first routing
  // error ends the run, and whatever is still queued is dropped.
  std::deque<engine::Output> queue(std::make_move_iterator(outputs.begin()),
                                   std::make_move_iterator(outputs.end()));
  while (!queue.empty()) {
    engine::Output front = std::move(queue.front());
    queue.pop_front();
    engine::Outputs follow_ups;
    Status routed = route_one(std::move(front), follow_ups);
    if (!routed) return routed;
    for (engine::Output& out : follow_ups) queue.push_back(std::move(out));
  }
  return {};
}

// Handles one output and puts anything that results into follow_ups for dispatch to queue.
// Handlers should not call dispatch themselves, or the order kept there is lost.
Status Deck::route_one(engine::Output output, engine::Outputs& follow_ups) {
  if (auto* send = std::get_if<engine::output::Send>(&output)) {
    return send_out(std::move(*send), follow_ups);
  }
  if (auto* blob = std::get_if<engine::output::ServeBlob>(&output)) {
    return serve_blob(std::move(blob->job), follow_ups);
  }
  if (auto* ops = std::get_if<engine::output::ServeOps>(&output)) {
    Result<engine::Outputs> pumped = engine::Outputs{};
    // A named peer on the LAN route only has its link woken. A named peer on another route goes to
    // the relay pump, which does nothing without a session. Work without a peer uses the relay
    // pump if there is a session and the offline pump otherwise.
    if (ops->peer && ops->route == Route::Lan) {
      slot.lan.wake_ops(*ops->peer);
    } else if (ops->peer || relay) {
      pumped = relay_data_pump();
    } else {
      pumped = offline_broadcast_pump();
    }
    if (!pumped) return pumped.error();
    for (engine::Output& out : *pumped) follow_ups.push_back(std::move(out));
    return {};
  }
  // The get throws for anything but an event, so a new kind of output needs its own branch above.
  on_engine_event(std::get<engine::output::Event>(output).event);
  return {};
}

// A fixed route is binding: if its leg is missing, the message is not sent over the other one.
// Only mail without a fixed route may use both. The lane is read first, because the message is
// moved away below.
Status Deck::send_out(engine::output::Send send, engine::Outputs& follow_ups) {
  const Lane lane = send.lane();
  if (send.route == Route::Relay) {
    if (relay) return send_relay(send.to, std::move(send.msg), lane);
    set_warning(fmt::format("发往 {} 的帧钉了中转,但会话不在(已丢弃)", send.to));
    return {};
  }
  if (send.route == Route::Lan) {
    if (is_broadcast(send.to)) {
      set_error("内部错:广播帧要求走局域网直连(已丢弃)");
      return {};
    }
    // A link that refuses the frame does not make this call fail. The engine's reaction comes back
    // as follow-ups and is routed next.
    if (std::optional<SharedFrame> frame = seal_for_lan(send.to, send.msg)) {
      bool queued = false;
      for (engine::Output& out : push_lan(send.to, *frame, queued)) follow_ups.push_back(std::move(out));
    }
    return {};
  }
  // Direct messages without a fixed route have the relay as their only way out; they are not kept
  // for later.
  if (lane == Lane::Direct) {
    if (relay) return send_relay(send.to, std::move(send.msg), lane);
    set_error(fmt::format("内部错:发往 {} 的 direct 帧没钉路由,而中转不在(已丢弃)", send.to));
    return {};
  }
  // Mail without a fixed route: the relay when a session exists, and a LAN
  // copy to the peers only a LAN link reaches (the relay send changes no
  // route, so they are known before it).
  std::vector<std::string> peers;
  if (slot.engine) {
    const engine::Engine& running = slot.engine->engine;
    if (is_broadcast(send.to)) {
      peers = running.lan_backfill_peers();
    } else if (running.lan_backfill(send.to)) {
      peers.push_back(send.to);
    }
  }
  // With no peer that needs a LAN copy the relay is the only leg, and without a session the mail
  // is dropped and the call still succeeds.
  if (peers.empty()) return relay ? send_relay(send.to, std::move(send.msg), lane) : Status{};
  // Passed without a move because the LAN copy is sealed from the same message below.
  if (relay) QV_TRY(send_relay(send.to, send.msg, lane));
  // Sealed once, to the original recipient, and the same buffer is pushed to each peer. A
  // broadcast therefore still names all devices, which the receiving on_wire accepts.
  std::optional<SharedFrame> frame = seal_for_lan(send.to, send.msg);
  if (!frame) return {};
  for (const std::string& peer : peers) {
    bool queued = false;
    for (engine::Output& out : push_lan(peer, *frame, queued)) follow_ups.push_back(std::move(out));
  }
  return {};
}

// LAN jobs go to the peer's link, relay jobs into the relay queue. A full relay queue is answered
// with a denial, so the asking device hears of the refusal.
Status Deck::serve_blob(engine::BlobServe job, engine::Outputs& follow_ups) {
  if (job.route == Route::Lan) {
    // Copied first, since the call below moves the job while also needing the peer.
    const std::string peer = job.peer;
    if (std::optional<LanSendErr> refused = slot.lan.enqueue_serve(peer, std::move(job))) {
      for (engine::Output& out : on_lan_send_failed(peer, *refused)) follow_ups.push_back(std::move(out));
    }
    return {};
  }
  if (!relay) {
    set_warning(fmt::format("发往 {} 的图字节供流钉了中转,但会话不在(已丢弃)", job.peer));
    return {};
  }
  // Kept because enqueue consumes the job, and a refusal still needs its details for the denial.
  const engine::BlobServe copy = job;
  if (!slot.relay_data.enqueue(std::move(job))) {
    set_warning(fmt::format("中转待发供流已满({} 笔),拒了 {} 的取图", kRelayBlobPeers, copy.peer));
    follow_ups.push_back(blob_deny_out(copy));
    return {};
  }
  // Starts the job at once if the relay is idle. If something is in flight, the pump returns empty
  // and the job waits in the queue for a later pump.
  QV_ASSIGN(engine::Outputs pumped, relay_data_pump());
  for (engine::Output& out : pumped) follow_ups.push_back(std::move(out));
  return {};
}

// ---------------------------------------------------------------- the relay

Status Deck::send_relay_as(const std::string& to, engine::Msg msg, Lane lane,
                           std::optional<Sent> sent) {
  // Has to happen before sealing, as the advertisement is part of the sealed message.
  if (auto* hello = std::get_if<engine::Msg::Hello>(&msg.body)) {
    // The engine's Hellos carry no advertisement: the relay path adds this
    // device's own, which only relay Hellos carry.
    if (hello->lan) {
      set_error("内部错:引擎产出的 Hello 带了局域网通告(已摘除)");
      hello->lan.reset();
    } else if (relay) {
      hello->lan = ads().local_lan_ad();
    }
  }
  const crypto::FrameCtx ctx{cfg.account_id, cfg.device_id, to, crypto::domain_of(msg)};
  std::vector<uint8_t> sealed = crypto::seal_msg(cfg.k_acc.view(), ctx, msg);
  // The data pumps pass their own record, which carries the number of the occupied place. For
  // other messages it is derived here from the kind of message first and the lane second.
  if (!sent) {
    if (std::holds_alternative<engine::Msg::Hello>(msg.body)) {
      // Only a broadcast Hello carries the debt; one sent to a single device, like a Want, is
      // recorded without it.
      sent = sent::Hello{is_broadcast(to) ? slot.debt : std::nullopt};
    } else if (std::holds_alternative<engine::Msg::Want>(msg.body)) {
      sent = sent::Hello{};
    } else if (lane == Lane::Direct) {
      sent = sent::Direct{to};
    } else {
      sent = sent::Mail{};
    }
  }
  return send_envelope(std::move(*sent), std::move(sealed), to, lane);
}

// Callers must have checked that a relay session exists, because the deck is built around that
// session's face; calling it without one raises a bug.
ad_deck::AdDeck Deck::ads() {
  if (!relay) raise_bug("内部错:中转会话不在,没有局域网通告状态");
  return ad_deck::AdDeck{db, status, events, cfg, slot, relay->face};
}

Status Deck::send_envelope(Sent sent, std::vector<uint8_t> blob, const std::string& to, Lane lane) {
  if (!relay) return fail("内部错:中转腿不在,发不出信封");
  // Numbers count up within the relay session: after envelope 7 this one is 8.
  const uint64_t n = ++relay->envelope_seq;
  // Recorded before the write, so the entry is already there when anything about envelope n comes
  // back. A broadcast is stored without a recipient.
  relay->sent.insert_or_assign(
      n, Tracked{std::move(sent), is_broadcast(to) ? std::nullopt : std::optional<std::string>(to)});
  return relay->writer(sync_proto::ClientMsg{
      sync_proto::ClientMsg::Send{n, to, proto_lane(lane), std::move(blob)}});
}

// ---------------------------------------------------------------- LAN links

std::optional<SharedFrame> Deck::seal_for_lan(const std::string& to, const engine::Msg& msg) {
  // A failure to seal ends here as a status error; callers get an empty result and have to handle
  // having no frame.
  Result<SharedFrame> frame = seal_lan_frame(cfg.k_acc, cfg.account_id, cfg.device_id, to, msg);
  if (frame) return std::move(*frame);
  set_error(fmt::format("内部错:局域网帧封不出({})", frame.error().message));
  return std::nullopt;
}

// One call can report several failures: links evicted to take this frame, and the refusal of the
// frame itself. The queued flag speaks only for the target link, so it can be true while the
// returned outputs still report other links going down.
engine::Outputs Deck::push_lan(const std::string& to, const SharedFrame& frame, bool& queued) {
  LanEnqueued result = slot.lan.enqueue(to, frame);
  engine::Outputs outputs;
  for (const auto& [peer, failure] : result.evicted) {
    for (engine::Output& out : on_lan_send_failed(peer, failure)) outputs.push_back(std::move(out));
  }
  queued = !result.failure;
  if (result.failure) {
    for (engine::Output& out : on_lan_send_failed(to, *result.failure)) outputs.push_back(std::move(out));
  }
  return outputs;
}

// The missing engine and the empty peer list are ruled out before sealing, which saves the work
// and meets the precondition of fan_out_frame. Here the returned count is zero both when there was
// no one to send to and when sealing failed.
std::pair<engine::Outputs, size_t> Deck::fan_out_broadcast(const engine::Msg& msg) {
  if (!slot.engine || slot.engine->engine.lan_backfill_peers().empty()) return {};
  std::optional<SharedFrame> frame = seal_for_lan(std::string(crypto::kAllDevices), msg);
  if (!frame) return {};
  return fan_out_frame(*frame);
}

// Requires an engine, which both callers check. The second value counts the links that took the
// frame: with three peers and one refusal it is 2.
std::pair<engine::Outputs, size_t> Deck::fan_out_frame(const SharedFrame& frame) {
  std::pair<engine::Outputs, size_t> result;
  for (const std::string& peer : slot.engine->engine.lan_backfill_peers()) {
    bool queued = false;
    for (engine::Output& out : push_lan(peer, frame, queued)) result.first.push_back(std::move(out));
    if (queued) ++result.second;
  }
  return result;
}

// Tells whether the batch that could not be sealed is still the next one to be read. The
// remembered position is compared with the current one; once they differ, or the work is gone, the
// mark is cleared and broadcasts are tried again.
bool Deck::broadcast_skip_stands() {
  if (!slot.broadcast_skip) return false;
  ops_serve::OpsLock works = ops_serve::lock_ops(*slot.ops);
  const ops_serve::PeerWork* work = works->work_of(crypto::kAllDevices);
  if (work != nullptr && work->next_read() == *slot.broadcast_skip) return true;
  slot.broadcast_skip.reset();
  return false;
}

Result<engine::Outputs> Deck::offline_broadcast_pump() {
  if (relay || !slot.engine || slot.engine->engine.lan_backfill_peers().empty()) {
    return engine::Outputs{};
  }
  if (broadcast_skip_stands()) return engine::Outputs{};
  OpsTurn turn = ops_prepare(serve_ctx(), std::string(crypto::kAllDevices));
  if (auto* failed = std::get_if<turn::Failed>(&turn)) {
    return fail(fmt::format("ops 供流取数失败:{}", failed->text));
  }
  auto* ready = std::get_if<turn::Ready>(&turn);
  // Covers the remaining turns, a changed identity among them: nothing was read, so there is no
  // ticket to settle.
  if (!ready) return engine::Outputs{};
  // Only the ops are moved out; the ticket and the read position stay in the turn and are needed
  // below.
  const engine::Msg msg{engine::Msg::Ops{ready->batch.origin, std::move(ready->batch.ops)}};
  std::optional<SharedFrame> frame = seal_for_lan(std::string(crypto::kAllDevices), msg);
  size_t taken = 0;
  engine::Outputs outputs;
  if (frame) {
    std::tie(outputs, taken) = fan_out_frame(*frame);
  } else {
    // Too large for any LAN frame: the relay serves it once it is back.
    // Until the work for every device has moved on from where this batch
    // was read, each tick would read and refuse it again.
    slot.broadcast_skip = std::move(ready->read);
  }
  // One link is enough to commit: taken is 1 if a single peer of three accepted. At zero, whether
  // every link refused or the frame could not be sealed, the ticket is rolled back and the batch
  // stays due.
  if (taken > 0) {
    QV_TRY(ready->ticket.commit());
  } else {
    QV_TRY(ready->ticket.rollback_quiet());
    set_warning("断网期的本机新增内容一条直连腿都没投出去(已保留,等新链)");
  }
  return outputs;
}

// ------------------------------------------------------------------ notices

void Deck::toast(std::string text) const { events.send(SyncEvent{SyncEvent::Toast{std::move(text)}}); }

// The engine's events under the router's notice kinds, in their order:
// ImagesRenumbered, SpaceNameChanged (SpaceChanged), OriginFrozen,
// OriginSuspended (OriginStalled), OpQuarantined, BreakerClosed
// (BreakerTripped), FrameRejected (MessageRefused), ClockAhead (ClockSkew),
// OpsNotice (ServeNotice).
void Deck::on_engine_event(const engine::EngineEvent& event) {
  namespace ev = engine::event;
  // The gate limits only the toast. The change event goes out each time, because the renumbered
  // images have to be shown either way.
  if (const auto* renumbered = std::get_if<ev::ImagesRenumbered>(&event)) {
    // Keyed with an empty origin, so all renumberings share one gate entry, while the frozen and
    // quarantined toasts are held back per origin.
    if (slot.toasts.allow(kRenumbered, "", now)) {
      std::string list;
      for (const replay::RenumberedImage& image : renumbered->renumbered) {
        if (!list.empty()) list += "、";
        list += fmt::format("图{}→图{}", image.old_seq, image.new_seq);
      }
      std::string text = fmt::format("两台设备同时贴图,本机配图编号顺延:{}", list);
      if (renumbered->content_corrected) text += "(正文引用已同步修正)";
      toast(std::move(text));
    }
    events.send(SyncEvent{SyncEvent::Changed{}});
  } else if (std::holds_alternative<ev::SpaceChanged>(event)) {
    events.send(SyncEvent{SyncEvent::NameChanged{}});
  } else if (const auto* frozen = std::get_if<ev::OriginFrozen>(&event)) {
    if (slot.toasts.allow(kFrozen, frozen->origin, now)) {
      toast(fmt::format("同步已冻结一台设备的历史(需人工处理):{}", frozen->reason));
    }
    // Outside the gate, so the status names the origin even when its toast was held back.
    set_status(status, events, [&](SyncStatus& s) {
      insert_sorted(s.frozen, frozen->origin);
      s.error = frozen->reason;
    });
  } else if (const auto* stalled = std::get_if<ev::OriginStalled>(&event)) {
    set_error(fmt::format("部分同步暂挂(来源 {}):{}", stalled->origin, stalled->reason));
  } else if (const auto* quarantined = std::get_if<ev::OpQuarantined>(&event)) {
    if (slot.toasts.allow(kQuarantined, quarantined->origin, now)) {
      toast(fmt::format("已隔离一台设备的非法数据(来源 {},经 {} 投递):{}", quarantined->origin,
                        quarantined->relay, quarantined->reason));
    }
    set_status(status, events, [&](SyncStatus& s) {
      insert_sorted(s.quarantined, quarantined->origin);
      s.error = quarantined->reason;
    });
  } else if (const auto* tripped = std::get_if<ev::BreakerTripped>(&event)) {
    // Not gated: each time the breaker trips, the user sees a toast, since the state needs
    // handling by hand.
    toast(fmt::format("同步保护闸已闭合(拒收新设备数据,须人工处理后复位):{}", tripped->reason));
    set_status(status, events, [&](SyncStatus& s) { s.poison_breaker = tripped->reason; });
  } else if (const auto* refused = std::get_if<ev::MessageRefused>(&event)) {
    set_error(fmt::format("拒收 {} 的帧:{}", refused->from, refused->text));
  } else if (const auto* skew = std::get_if<ev::ClockSkew>(&event)) {
    // The flag sits in the slot and keeps this to one toast while it is set; the status mark is
    // set on every event.
    if (!slot.clock_skew_toasted) {
      slot.clock_skew_toasted = true;
      toast(fmt::format("检测到另一台设备的时间比本机快约 {} 小时,可能让它的编辑总是「胜出」;请检查两台设备的系统时间",
                        skew->hours));
    }
    set_status(status, events, [](SyncStatus& s) { s.clock_skew = true; });
  } else if (const auto* notice = std::get_if<ev::ServeNotice>(&event)) {
    set_status(status, events, [&](SyncStatus& s) { s.ops_notice = notice->text; });
  }
}

// Works like the clock notice: a toast the first time, then only the status mark, so a peer that
// keeps sending frames this build cannot decode does not flood the user.
void Deck::report_skew() {
  if (!slot.skew_toasted) {
    slot.skew_toasted = true;
    toast("对端版本较新,请升级青札后继续同步");
  }
  set_status(status, events, [](SyncStatus& s) { s.skew = true; });
}

// No reason means there was no link to send on, and the engine is told the leg is missing. With a
// reason an existing link went down, and its generation is passed on to say which one. The
// engine's answers are returned, not dispatched, so callers have to pass them on.
engine::Outputs Deck::on_lan_send_failed(const std::string& peer, const LanSendErr& failure) {
  engine::Outputs outputs;
  if (!failure.reason) {
    // The engine is told first and the status refreshed after it; without an engine only the
    // status and the warning are updated.
    if (slot.engine) outputs = slot.engine->engine.on_lan_leg_missing(peer);
    refresh_lan_status();
    set_warning(fmt::format("发往 {} 的帧要求局域网直连,但本机没有该链路", peer));
    return outputs;
  }
  if (slot.engine) outputs = slot.engine->engine.on_lan_link_down(peer, failure.generation);
  refresh_lan_status();
  set_warning(fmt::format("与 {} 的局域网直连已断:{}", peer, *failure.reason));
  return outputs;
}

void Deck::refresh_lan_status() {
  set_status(status, events, [this](SyncStatus& s) { slot.apply_status(s); });
}

ServeCtx Deck::serve_ctx() const {
  return ServeCtx{cfg.account_id, cfg.device_id, db,       status,          events,
                  cfg.k_acc,      cfg.device_key, slot.ops, slot.ops_changed};
}

}  // namespace quorvel::sync::transport::deck
