/*
 * Turns the server's pairing messages, relayed bytes and time-outs into steps of the opener, with
 * one optional record as the state: an empty record means that no pairing runs. start_pair fills
 * the record, the server's slot message adds the slot and the opener, and from then on each opener
 * step goes through drive_pair, which turns its outputs into client messages. Both fail_pair and a
 * Finished output empty the record, so code that runs after a step has to test it again before
 * using it.
 */
#include "sync/transport/pairing/pair_flow.h"

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/bug.h"
#include "sync/lan/handshake_bytes.h"
#include "sync/pair/pair_code.h"
#include "sync/transport/common/server_texts.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

namespace {

void report(const PairPort& port, std::string_view phase, std::string detail) {
  port.events.send(SyncEvent{SyncEvent::Pair{std::string(phase), std::move(detail)}});
}

// Signed with this device's own key, not the new device's. The signature covers the same account
// id, device id and public key that the message carries, so a field changed in one place must
// change in the other.
ClientMsg register_msg(const SyncConfig& cfg, const pair::PairOutput::Register& out) {
  const auto payload = sync_proto::register_device_sig_payload(cfg.account_id, out.device_id, out.pubkey);
  const lan::Signature sig = lan::sign(cfg.device_key.view(), payload);
  return ClientMsg{ClientMsg::RegisterDevice{cfg.account_id, out.device_id,
                                             std::vector<uint8_t>(out.pubkey.begin(), out.pubkey.end()),
                                             std::vector<uint8_t>(sig.begin(), sig.end())}};
}

Status on_slot(std::optional<PairFlow>& pair, const PairPort& port, uint64_t slot) {
  // A slot that nobody asked for, or a second one for the same record, is dropped: the code
  // already handed out stays tied to the first slot.
  if (!pair || pair->slot) return {};
  // Stored before the range check, because fail_pair sends PairClose only for a record that has a
  // slot.
  pair->slot = slot;
  if (slot >= pair::kSlotLimit) {
    fail_pair(pair, port, std::string(kSlotOutOfRangeText), true);
    return {};
  }
  pair::AccountGrant grant{port.cfg.account_id,
                           std::vector<uint8_t>(port.cfg.k_acc.data(), port.cfg.k_acc.data() + 32),
                           port.cfg.server_url};
  // The opener and the code must be built from the same slot and secret, since the code is what
  // the joiner's side works from.
  pair->opener.emplace(slot, pair->secret, std::move(grant));
  const std::string code = pair::pair_code(slot, pair->secret);
  // Replaces the slot-wait deadline set in start_pair; the code's life starts here.
  pair->deadline = port.now + port.timing.pair_complete;
  bool delivered = false;
  if (pair->reply) {
    delivered = std::move(*pair->reply).send(code);
    // Cleared once used, so that a later fail_pair does not answer the request a second time.
    pair->reply.reset();
  }
  if (!delivered) fail_pair(pair, port, std::string(kPairUnclaimedText), true);
  return {};
}

}  // namespace

bool is_pairing_err(std::string_view code) {
  // "server_error" is what our relay answers a request that failed on its
  // side with; the pairing treats it as the protocol's "internal".
  static constexpr std::array<std::string_view, 9> kCodes = {
      "bad_slot", "busy", "seat_limit", "account_full", "device_id_taken",
      "bad_request", "auth_failed", "internal", "server_error"};
  for (std::string_view known : kCodes) {
    if (code == known) return true;
  }
  return false;
}

Status start_pair(std::optional<PairFlow>& pair, const PairPort& port, Reply<std::string> reply) {
  // Sent before the record is touched: when this fails, the early return leaves the record as it
  // was.
  QV_TRY(port.send(ClientMsg{ClientMsg::PairOpen{}}));
  // Discards whatever record was there, with its pending reply, so the caller has to rule out a
  // running pairing first.
  pair.emplace();
  pair->reply.emplace(std::move(reply));
  pair->secret = pair::gen_secret();
  pair->deadline = port.now + port.timing.pair_slot;
  return {};
}

Status drive_pair(std::optional<PairFlow>& pair, const PairPort& port, std::optional<pair::Steps> step) {
  if (!step) return {};
  if (!step->ok()) {
    // The pairing's failure is not the session's: success is returned and the connection goes on.
    fail_pair(pair, port, pair::text_of(step->error()), true);
    return {};
  }
  if (!pair || !pair->slot) throw Bug("有 opener 必有 slot");
  // Copied out because a Finished output empties the record while the loop may still have outputs
  // to handle.
  const uint64_t slot = *pair->slot;
  for (pair::PairOutput& output : step->value()) {
    if (auto* send = std::get_if<pair::PairOutput::Send>(&output.body)) {
      QV_TRY(port.send(ClientMsg{ClientMsg::PairMsg{slot, std::move(send->bytes)}}));
    } else if (auto* reg = std::get_if<pair::PairOutput::Register>(&output.body)) {
      if (pair) pair->registering = reg->device_id;
      QV_TRY(port.send(register_msg(port.cfg, *reg)));
    } else if (std::holds_alternative<pair::PairOutput::Finished>(output.body)) {
      // Emptied before the event and the callback, so that on_done already finds no pairing in
      // progress.
      pair.reset();
      report(port, "done", std::string(kPairDoneDetail));
      if (port.on_done) port.on_done();
    } else {
      return fail(std::string(kJoinerOutputText));
    }
  }
  return {};
}

void fail_pair(std::optional<PairFlow>& pair, const PairPort& port, std::string reason, bool tell_server) {
  if (!pair) return;
  // Moved out and cleared first, so the record is gone before the reply and the event leave, and a
  // repeated call returns at the check above without a second "failed".
  PairFlow record = std::move(*pair);
  pair.reset();
  if (record.reply) std::move(*record.reply).send(fail(reason));
  if (tell_server && record.slot) (void)port.send(ClientMsg{ClientMsg::PairClose{*record.slot}});
  report(port, "failed", std::move(reason));
}

std::optional<Status> on_pair_server(std::optional<PairFlow>& pair, const PairPort& port, const ServerMsg& msg,
                                     bool late_errors) {
  if (auto* slot = std::get_if<ServerMsg::PairSlot>(&msg.kind)) return on_slot(pair, port, slot->slot);
  if (auto* peer = std::get_if<ServerMsg::PairPeer>(&msg.kind)) {
    if (peer->event == sync_proto::PairEvent::Joined) {
      report(port, "joined", std::string(kJoinedDetail));
      if (pair && pair->slot) pair->joined = true;
      if (pair && pair->opener) return drive_pair(pair, port, pair->opener->on_joined());
      return Status{};
    }
    // The server announces a slot before any event of it, and the events
    // carry no slot: one that comes while ours is still awaited belongs to
    // an earlier slot (a joiner leaving after its pairing finished).
    if (!pair || !pair->slot) return Status{};
    // The server closes a slot nobody joined only when its life is over:
    // the code expired, which is no doing of a joiner.
    const bool expired = peer->event == sync_proto::PairEvent::Closed && !pair->joined;
    fail_pair(pair, port, std::string(expired ? kPairTimeoutText : kPairPeerLeftText), false);
    return Status{};
  }
  if (auto* relayed = std::get_if<ServerMsg::PairMsg>(&msg.kind)) {
    // With our slot at 7, bytes relayed for slot 5 are ignored instead of reaching an opener that
    // was built for 7.
    if (!pair || !pair->opener || pair->slot != relayed->slot) return Status{};
    return drive_pair(pair, port, pair->opener->on_msg(relayed->blob));
  }
  if (auto* registered = std::get_if<ServerMsg::Registered>(&msg.kind)) {
    report(port, "registering", fmt::format("设备 {} 已注册", registered->device));
    // Only the notice of the device this pairing asked for moves it on:
    // another registration of the account is news, not our answer.
    if (!pair || !pair->opener || pair->registering != registered->device) return Status{};
    return drive_pair(pair, port, pair->opener->on_registered());
  }
  if (auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) {
    // nullopt hands the error back to the session, as for a code that is not in the pairing list.
    if (!pair || late_errors || !is_pairing_err(err->code)) return std::nullopt;
    // A "busy" that arrives before the slot still sends no PairClose, since the record has no slot
    // yet; after the slot, every listed code except "bad_slot" sends one.
    fail_pair(pair, port, human_err(err->code, err->msg), err->code != "bad_slot");
    return Status{};
  }
  return std::nullopt;
}

// Does not compare the time with the record's deadline: the caller must already have found it
// passed.
void on_pair_deadline(std::optional<PairFlow>& pair, const PairPort& port) {
  if (!pair) return;
  // Read before fail_pair, which empties the record.
  const bool slotted = pair->slot.has_value();
  fail_pair(pair, port, std::string(slotted ? kPairTimeoutText : kPairSlotTimeoutText), true);
}

}  // namespace quorvel::sync::transport
