// The relay data pump (one ops batch or image chunk through the relay at a
// time) and the engine ticks that drive op serving, re-verification and
// reconcile Hellos.
#include <mutex>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/crypto/aad.h"
#include "sync/engine/blob_read.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"
#include "sync/transport/common/identity_check.h"

namespace quorvel::sync::transport::deck {

namespace {

// Targets the ops half examines in one pump before it leaves a wake-up.
constexpr int kOpsRounds = 8;

// Order is kept: the moved outputs land behind those already in the list, and dispatch works such
// a list from front to back.
void append_outputs(engine::Outputs& to, engine::Outputs from) {
  for (engine::Output& out : from) to.push_back(std::move(out));
}

}  // namespace

// At most one relay data item is in flight, so a call without a relay, during a send or during a
// pause is a harmless no-op. The two halves take turns at going first: with last_was_ops true the
// blob half is tried first, and ops get a try only if it answers Nothing. One call therefore sends
// one batch or one chunk at most.
Result<engine::Outputs> Deck::relay_data_pump() {
  RelayData& data = slot.relay_data;
  if (!relay || data.inflight || data.paused(now)) return engine::Outputs{};
  engine::Outputs outputs;
  const bool ops_first = !data.last_was_ops;
  QV_ASSIGN(PumpStep first, ops_first ? pump_ops(outputs) : pump_blob(outputs));
  // Stop means the identity check failed, so outputs already gathered are dropped and not sent
  // under an identity that is no longer current.
  if (first == PumpStep::Stop) return engine::Outputs{};
  if (first == PumpStep::Served) return outputs;
  QV_ASSIGN(PumpStep second, ops_first ? pump_blob(outputs) : pump_ops(outputs));
  if (second == PumpStep::Stop) return engine::Outputs{};
  // The list can be non-empty even when neither half sent anything: pump_blob adds denials for
  // jobs it could not read and may still answer Nothing.
  return outputs;
}

// Walks the runnable targets from the cursor and sends for the first one whose turn is Ready. The
// other turns either end the pump (identity changed, failed) or pass on to the next target.
Result<PumpStep> Deck::pump_ops(engine::Outputs& outputs) {
  RelayData& data = slot.relay_data;
  const ServeCtx serve = serve_ctx();
  bool advanced = false;
  for (int round = 0; round < kOpsRounds; ++round) {
    std::optional<std::string> target;
    {
      // The ops lock covers only the lookup. It is released before ops_prepare, which is handed
      // the same slot.ops through the serve context.
      ops_serve::OpsLock works = ops_serve::lock_ops(*slot.ops);
      target = works->next_runnable_after(data.cursor);
    }
    if (!target) return PumpStep::Nothing;
    // The cursor moves before the turn's outcome is known, so a target that yields nothing or
    // fails is not the first one tried again by the next pump.
    data.cursor = target;
    OpsTurn turn = ops_prepare(serve, *target);
    if (std::holds_alternative<turn::IdentityChanged>(turn)) return PumpStep::Stop;
    if (auto* failed = std::get_if<turn::Failed>(&turn)) {
      return fail(fmt::format("ops 供流取数失败:{}", failed->text));
    }
    if (std::holds_alternative<turn::Advanced>(turn)) advanced = true;
    auto* ready = std::get_if<turn::Ready>(&turn);
    if (!ready) continue;
    if (ready->batch.ops.empty()) raise_bug("取数产出的帧恒非空");
    std::optional<int64_t> own_last_seq;
    // Set only for ops this device originated: own ops 41, 42 and 43 give 43, while a batch from
    // another origin leaves it empty. It has to be read before the next statement moves the ops
    // away.
    if (ready->batch.origin == cfg.device_id) own_last_seq = ready->batch.ops.back().origin_seq;
    engine::Msg msg{engine::Msg::Ops{std::move(ready->batch.origin), std::move(ready->batch.ops)}};
    // The place is occupied before the send because the sent record needs its number. The batch's
    // ticket moves in here uncommitted, unlike in offline_broadcast_pump, which settles it on the
    // spot.
    QV_ASSIGN(RelayDataTicket number, data.occupy_ops(own_last_seq, std::move(ready->ticket)));
    const bool broadcast = *target == crypto::kAllDevices;
    // The LAN-only peers get their copy of a broadcast from the same seal
    // of the message, so it is sealed for them before the relay send takes
    // the message.
    if (broadcast) {
      auto fanned = fan_out_broadcast(msg);
      QV_TRY(send_relay_as(*target, std::move(msg), engine::Lane::Mail,
                           sent::Ops{own_last_seq, *target, number}));
      append_outputs(outputs, std::move(fanned.first));
    } else {
      QV_TRY(send_relay_as(*target, std::move(msg), engine::Lane::Mail,
                           sent::Ops{own_last_seq, *target, number}));
    }
    return PumpStep::Served;
  }
  // Eight targets had nothing to send now. Only a round that moved a plan
  // on leaves more to look at: a wake-up after rounds that found every
  // target idle or busy would run the pump again at once, for ever.
  if (advanced) slot.ops_changed->raise();
  return PumpStep::Nothing;
}

// Takes jobs from the front until one chunk is sent. A job that cannot be read is answered with a
// denial and dropped, so it does not hold up the jobs queued behind it.
Result<PumpStep> Deck::pump_blob(engine::Outputs& outputs) {
  RelayData& data = slot.relay_data;
  while (!data.blob_queue.empty()) {
    engine::BlobServe job = std::move(data.blob_queue.front());
    data.blob_queue.pop_front();
    const int64_t idx = job.next_idx;
    Result<std::optional<std::vector<uint8_t>>> read = std::optional<std::vector<uint8_t>>{};
    {
      std::lock_guard db_lock(db->mutex);
      // Checked under the same database lock as the read, so the identity cannot change between
      // the check and the chunk.
      if (!identity_still_current_conn(db->value, cfg.account_id, cfg.device_id, cfg.k_acc.view(),
                                       cfg.device_key.view())) {
        return PumpStep::Stop;
      }
      read = engine::read_blob_chunk(db->value, job, idx);
    }
    if (!read) {
      const std::string text =
          fmt::format("读 {} 的第 {} 块失败:{}", job.image_id, idx, read.error().message);
      set_error(text);
      outputs.push_back(blob_deny_out(job));
      continue;
    }
    // A read that succeeds without bytes is denied quietly; only a failed read also shows an error
    // in the status.
    if (!*read) {
      outputs.push_back(blob_deny_out(job));
      continue;
    }
    engine::Msg msg{engine::Msg::BlobChunk{job.image_id, job.transfer, static_cast<uint32_t>(idx),
                                           job.is_last(idx), std::move(**read)}};
    // Copied because the job is moved into the relay data before the send, which still needs the
    // peer. The message above is built first for the same reason.
    const std::string peer = job.peer;
    QV_ASSIGN(RelayDataTicket number, data.occupy_blob(std::move(job)));
    QV_TRY(send_relay_as(peer, std::move(msg), engine::Lane::Direct, sent::Blob{peer, number}));
    return PumpStep::Served;
  }
  return PumpStep::Nothing;
}

// -------------------------------------------------------------------- ticks

Status Deck::ops_tick() {
  ops_serve::lock_ops(*slot.ops)->clear_relay_yields();
  engine::Outputs outputs;
  Status ticked;
  {
    std::lock_guard db_lock(db->mutex);
    if (slot.engine) ticked = slot.engine->engine.ops_tick(db->value, outputs);
  }
  // Dispatched after the database lock is released, since routing can reach pump_blob, which takes
  // that lock itself. Outputs produced before a failed tick still go out; the tick's own error is
  // then returned ahead of a dispatch error.
  Status dispatched = dispatch(std::move(outputs));
  if (!ticked) return ticked;
  if (!dispatched) return dispatched;
  return ops_changed_tick();
}

Status Deck::ops_changed_tick() {
  // The ops lock lives only for this statement; the loop works on the returned list.
  std::vector<std::string> targets = ops_serve::lock_ops(*slot.ops)->idle_runnable_targets();
  bool all_listed = false;
  for (const std::string& target : targets) {
    if (target == crypto::kAllDevices) {
      // Work for all devices belongs to no single link, so it is only noted here. It matters when
      // there is no relay: the offline pump then runs if this target was listed, while with a
      // relay the relay pump runs whatever was listed.
      all_listed = true;
    } else {
      slot.lan.wake_ops(target);
    }
  }
  engine::Outputs outputs;
  if (relay) {
    QV_ASSIGN(outputs, relay_data_pump());
  } else if (all_listed) {
    QV_ASSIGN(outputs, offline_broadcast_pump());
  }
  return dispatch(std::move(outputs));
}

// A failure becomes a status error, not a return value, and the outputs gathered so far still go
// back to the caller, which has to dispatch them.
engine::Outputs Deck::reverify_tick() {
  if (!slot.engine || !slot.engine->engine.reverify_due) return {};
  engine::Outputs outputs;
  Status passed;
  {
    // Database first, then clock, the same order as in feed. Taking them the other way round in
    // one place could deadlock the two.
    std::lock_guard db_lock(db->mutex);
    std::lock_guard clock_lock(clock->mutex);
    passed = slot.engine->engine.reverify_quarantined(db->value, clock->value, outputs);
  }
  if (!passed) {
    set_error(fmt::format("隔离重验失败(下一拍重试):{}", passed.error().message));
  }
  return outputs;
}

// The Hello goes to all devices by the relay, and send_relay_as then attaches slot.debt to its
// sent record. Without a debt there is nothing to reconcile, and the result is empty.
Result<engine::Outputs> Deck::reconcile_tick() {
  if (!slot.debt || !relay || !slot.engine) return engine::Outputs{};
  std::lock_guard db_lock(db->mutex);
  return slot.engine->engine.make_hello(db->value, std::string(crypto::kAllDevices),
                                        engine::Route::Relay);
}

}  // namespace quorvel::sync::transport::deck
