// The server's Ack or Nack of one envelope: the entry of the session's
// envelope table is settled by what it carried. Answers are matched by the
// envelope number alone, so they may come in any order.
#include <mutex>

#include <fmt/format.h>

#include "sync/crypto/aad.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"

namespace quorvel::sync::transport::deck {

namespace {

std::optional<Tracked> take_envelope(RelaySession* relay, uint64_t n) {
  if (!relay) return std::nullopt;
  // Extracting removes the entry, so a second answer with the same number finds nothing.
  auto node = relay->sent.extract(n);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Error unhandled_nack_code(const std::string& code) {
  return fail(fmt::format("服务器回了处置不了的 Nack code:{}", code));
}

}  // namespace

Result<AnswerFollowUp> Deck::on_ack(uint64_t n) {
  std::optional<Tracked> entry = take_envelope(relay, n);
  // An Ack shows that the server knows the target, so its unknown mark is dropped. The call
  // accepts an empty entry, which is why it can stand before the check.
  clear_unknown_for(entry);
  // An Ack for a number not in the table is ignored, whereas on_nack turns that case into an
  // error.
  if (!entry) return AnswerFollowUp::None;
  RelayData& data = slot.relay_data;
  if (auto* ops = std::get_if<sent::Ops>(&entry->sent)) {
    QV_ASSIGN(auto taken, data.take_ops(ops->ticket));
    data.on_taken();
    if (ops->push()) {
      // Declared outside the block so that the database lock is released before the result is
      // handled and before the pump and dispatch run.
      Status bumped;
      {
        std::lock_guard db_lock(db->mutex);
        bumped = bump_last_pushed(db->value, *ops->pushed_seq);
      }
      // On failure the ticket goes out of scope unsettled: its batch is
      // given back and served again.
      if (!bumped) return bumped.error();
    }
    // Reached only once the pushed sequence, if there is one, has been stored. The pump then uses
    // the room this answer freed in the window.
    QV_TRY(taken.second.commit());
    QV_ASSIGN(engine::Outputs pumped, relay_data_pump());
    QV_TRY(dispatch(std::move(pumped)));
  } else if (auto* blob = std::get_if<sent::Blob>(&entry->sent)) {
    QV_ASSIGN(engine::BlobServe job, data.take_blob(blob->ticket));
    data.on_taken();
    // Widened before adding, so the highest 32-bit index cannot wrap to 0. With 3 chunks, an Ack
    // of index 1 requeues the job at 2; an Ack of index 2 gives 3 and the job is finished.
    const int64_t next = static_cast<int64_t>(job.next_idx) + 1;
    if (next < engine::blob_chunk_count(job.size)) {
      job.next_idx = static_cast<uint32_t>(next);
      data.requeue(std::move(job));
    }
    QV_ASSIGN(engine::Outputs pumped, relay_data_pump());
    QV_TRY(dispatch(std::move(pumped)));
  } else if (auto* hello = std::get_if<sent::Hello>(&entry->sent)) {
    if (hello->debt) slot.settle_reconcile_debt(*hello->debt);
  }
  return AnswerFollowUp::None;
}

Result<AnswerFollowUp> Deck::on_nack(uint64_t n, const std::string& code) {
  std::optional<Tracked> entry = take_envelope(relay, n);
  const bool busy = code == "busy";
  const bool not_online = code == "not_online";
  // Both codes imply that the server knows the target. Under unknown_device the mark must stay,
  // since probe_unknown_target builds on it.
  if (busy || not_online) clear_unknown_for(entry);
  if (!entry) return fail(fmt::format("内部错:收到 n 不在册的 Nack({})", n));
  RelayData& data = slot.relay_data;

  // 1. The window is released whatever the code says.
  if (auto* blob = std::get_if<sent::Blob>(&entry->sent)) {
    QV_ASSIGN(engine::BlobServe job, data.take_blob(blob->ticket));
    if (busy) {
      // Requeued with next_idx unchanged, so the same chunk is sent again. Under any other code
      // the job is dropped here.
      data.requeue(std::move(job));
      data.on_busy(now);
    }
  } else if (auto* ops = std::get_if<sent::Ops>(&entry->sent)) {
    QV_ASSIGN(auto taken, data.take_ops(ops->ticket));
    QV_TRY(taken.second.rollback_quiet());
    if (busy) data.on_busy(now);
    if (ops->to != crypto::kAllDevices) {
      // The ops lock is a temporary that ends with this statement, so it is no longer held when
      // the LAN side is woken.
      ops_serve::lock_ops(*slot.ops)->yield_relay(ops->to);
      slot.lan.wake_ops(ops->to);
    }
  }

  // 2. The server no longer knows this connection's device.
  if (code == "unknown_device") {
    // A broadcast has no single target to probe, so only a directed batch is noted.
    if (auto* ops = std::get_if<sent::Ops>(&entry->sent); ops && ops->to != crypto::kAllDevices) {
      probe_unknown_target(ops->to);
    }
    data.clear();
    return fail(fmt::format("服务器回 {}:本连接的设备身份此刻不被承认,收场重连", code));
  }
  // Past this line the code is either busy or not_online, so the branches below test only
  // not_online and treat the rest as busy.
  if (!busy && !not_online) return unhandled_nack_code(code);

  // 3. What the envelope carried decides.
  auto peer_down = [&](const std::string& peer) -> Status {
    if (!slot.engine) return {};
    return dispatch(slot.engine->engine.on_relay_peer_down(peer));
  };
  if (std::holds_alternative<sent::Hello>(entry->sent)) {
    if (not_online) return unhandled_nack_code(code);
    // A busy Hello is not requeued; the debt records that a reconcile is still owed. The broadcast
    // Ops case below does the same, while a directed batch was already dealt with in step 1.
    QV_TRY(slot.set_reconcile_debt());
  } else if (std::holds_alternative<sent::BootReq>(entry->sent)) {
    if (not_online) return AnswerFollowUp::BootRotate;
  } else if (std::holds_alternative<sent::BootData>(entry->sent)) {
    if (not_online) return AnswerFollowUp::BootDiscard;
  } else if (auto* blob = std::get_if<sent::Blob>(&entry->sent)) {
    // When busy, nothing is left to do: the job went back to the queue in step 1.
    if (not_online) QV_TRY(peer_down(blob->to));
  } else if (auto* ops = std::get_if<sent::Ops>(&entry->sent)) {
    if (not_online) return unhandled_nack_code(code);
    if (ops->to == crypto::kAllDevices) QV_TRY(slot.set_reconcile_debt());
  } else if (auto* direct = std::get_if<sent::Direct>(&entry->sent)) {
    if (not_online) QV_TRY(peer_down(direct->to));
  } else if (std::holds_alternative<sent::Mail>(entry->sent)) {
    if (not_online) return unhandled_nack_code(code);
  }
  return AnswerFollowUp::None;
}

void Deck::clear_unknown_for(const std::optional<Tracked>& entry) {
  if (!entry || !entry->to) return;
  // Held until the function returns, because `found` points into the shared target table.
  ops_serve::OpsLock works = ops_serve::lock_ops(*slot.ops);
  if (auto found = works->targets.find(*entry->to); found != works->targets.end()) {
    found->second.unknown_since.reset();
  }
}

void Deck::probe_unknown_target(const std::string& device) {
  if (!slot.engine || !slot.engine->engine.relay_session) return;
  // The relay session's number lets note_unknown tell a repeat within one session from a refusal
  // in a later one.
  const uint64_t generation = *slot.engine->engine.relay_session;
  ops_serve::UnknownNote note = ops_serve::lock_ops(*slot.ops)->note_unknown(device, generation);
  // Other results stay silent; the user is warned only when the target's catch-up was reset.
  if (note != ops_serve::UnknownNote::Reset) return;
  set_warning(fmt::format("换了一条会话仍不认识 {}:已取消它的 op 追赶供流", device));
}

}  // namespace quorvel::sync::transport::deck
