/*
 * Serves one snapshot at a time to a device that asked for it. on_req accepts the request, the
 * caller has the snapshot made, and on_made wraps it in a sender. From there pump seals one
 * message and send passes it on; on_answer then pumps the next, drops the transfer, or sets a time
 * at which on_deadline sends the same message again. At most one envelope is awaiting its answer.
 */
#include "sync/transport/boot/boot_serve.h"

#include <mutex>

#include <fmt/format.h>

#include "sync/crypto/seal.h"
#include "sync/engine/msg_seal.h"
#include "sync/boot/boot_seal.h"
#include "sync/engine/missing_blobs.h"
#include "sync/transport/deck/deck.h"
#include "sync/transport/slot/engine_slot.h"

namespace quorvel::sync::transport {

namespace {

void serve_error(deck::Deck& deck, std::string text) {
  set_status(deck.status, deck.events, [&](SyncStatus& s) { s.error = std::move(text); });
}

constexpr std::string_view kCannotServe = "无法供应引导快照:{}";

}  // namespace

void discard_boot_out(std::optional<BootOut>& out) { out.reset(); }

// True asks the caller to make the snapshot and pass the result to on_made; until then making_for
// turns other requests away. A refusal sends the asking device nothing.
bool BootServe::on_req(deck::Deck& deck, bool serves, const std::string& from) {
  if (!serves || !deck.slot.engine || out || making_for) return false;
  Result<int64_t> missing = 0;
  {
    std::lock_guard lock(deck.db->mutex);
    missing = engine::pending_blob_count(deck.db->value);
  }
  if (!missing) {
    serve_error(deck, fmt::format(kCannotServe, fmt::format("图字节完整性检查失败:{}", missing.error().message)));
    return false;
  }
  // Images still on their way: this device may not serve a snapshot yet.
  if (*missing > 0) return false;
  making_for = from;
  return true;
}

Status BootServe::on_made(deck::Deck& deck, MadeSnapshot made) {
  // Cleared whatever the outcome, so a failed snapshot does not block the next request.
  std::optional<std::string> target = std::exchange(making_for, std::nullopt);
  if (!target) return {};
  if (!made.made) {
    serve_error(deck, fmt::format(kCannotServe, made.made.error().message));
    return {};
  }
  Result<boot::BootSender> sender = boot::BootSender::create(*made.made);
  if (!sender) {
    // Dropping `made` deletes the snapshot.
    serve_error(deck, fmt::format(kCannotServe, sender.error().message));
    return {};
  }
  // The file moves into out, so the snapshot lasts as long as the transfer.
  out = BootOut{*target, std::move(*sender), std::move(made.file), {}, std::nullopt, {}, std::nullopt};
  return pump(deck);
}

Status BootServe::pump(deck::Deck& deck) {
  if (!out || out->awaiting || out->resend_at) return {};
  Result<std::optional<boot::BootMsg>> next = out->sender.next_msg();
  if (!next) {
    give_up(deck, next.error().message);
    return {};
  }
  if (!*next) {
    // All of it was sent and answered.
    discard_boot_out(out);
    return {};
  }
  const SyncConfig& cfg = deck.cfg;
  const crypto::FrameCtx ctx{cfg.account_id, cfg.device_id, out->target, crypto::Domain::Snapshot};
  // Kept in out so that a busy answer can be met with the same bytes, without taking another
  // message from the sender.
  out->sealed = crypto::seal_msg(cfg.k_acc.view(), ctx, **next);
  out->pause = std::chrono::milliseconds(0);
  return send(deck);
}

Status BootServe::send(deck::Deck& deck) {
  out->resend_at.reset();
  const std::string to = out->target;
  QV_TRY(deck.send_envelope(sent::BootData{}, out->sealed, to, engine::Lane::Direct));
  // Set only after a send that worked; on_answer ignores an answer with any other number.
  out->awaiting = deck.relay->envelope_seq;
  return {};
}

Status BootServe::on_answer(deck::Deck& deck, uint64_t n, const std::string& code) {
  if (!out || out->awaiting != n) return {};
  out->awaiting.reset();
  if (code.empty()) return pump(deck);
  if (code == "busy") {
    // The pauses for one message are the first, then twice, then four times that; the one that
    // would exceed the most ends the transfer instead of being waited out.
    out->pause = out->pause.count() == 0 ? kBootBusyFirstPause : out->pause * 2;
    if (out->pause > kBootBusyMostPause) {
      give_up(deck, std::string(kBootBusyGiveUpText));
      return {};
    }
    out->resend_at = deck.now + out->pause;
    return {};
  }
  // "not_online": the joining device is gone. The router has settled the
  // envelope; any other code has ended the session there already.
  discard_boot_out(out);
  return {};
}

Status BootServe::on_deadline(deck::Deck& deck) {
  if (!out || !out->resend_at || deck.now < *out->resend_at) return {};
  return send(deck);
}

void BootServe::give_up(deck::Deck& deck, const std::string& why) {
  serve_error(deck, fmt::format("引导供流中断:{}", why));
  discard_boot_out(out);
}

}  // namespace quorvel::sync::transport
