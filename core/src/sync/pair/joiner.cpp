/*
 * Drives the new device's side of pairing as a chain of one-shot states. Once a message decodes,
 * the current state is moved out and Closed put in its place, and the branch for the message type
 * checks that it was given the state it needs. A branch installs the next state only near its end,
 * so an early error return leaves Closed behind. The keys travel inside the states, from the
 * SPAKE2 result to the sealing of the enrolment.
 */
#include "sync/pair/joiner.h"

#include <sodium.h>

#include "sync/pair/pair_constants.h"
#include "sync/pair/pair_internal.h"
#include "sync_proto/ids.h"

namespace quorvel::sync::pair {
namespace {

constexpr std::string_view kJoinerUnexpected = "joiner 收到与当前步骤不符的消息";


}  // namespace

Joiner::Joiner(uint64_t slot, std::string_view secret, DeviceEnroll enroll)
    : state_(Closed{}), enroll_(std::move(enroll)), slot_(slot) {
  if (enroll_.pubkey.size() != 32) detail::stop("Ed25519 公钥恒 32B(gen_device_key 产物)");
  const Identities ids = identities(slot);
  state_ = AwaitPake{spake2_start(Spake2Role::B, detail::bytes_of(secret), ids.opener, ids.joiner)};
}

Steps Joiner::on_msg(std::span<const uint8_t> bytes) {
  auto decoded = decode_wire(bytes);
  if (!decoded) return decoded.error();  // the state stays as it was
  return step(std::move(decoded).value(), std::exchange(state_, Closed{}));
}

Steps Joiner::step(PairWire message, State current) {
  if (auto* pake = std::get_if<PairWire::Pake>(&message.body)) {
    auto* waiting = std::get_if<AwaitPake>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kJoinerUnexpected);
    // Our own message is read before spake2_finish takes the Spake2 away by move.
    const auto own = waiting->spake.message();
    const std::optional<crypto::SubKey> shared = spake2_finish(std::move(waiting->spake), pake->msg);
    if (!shared) return PairError::key_exchange();
    SessionKeys keys = session_keys(shared->bytes);
    const std::array<uint8_t, 32> mac = confirm_mac(keys.joiner_confirm.bytes);
    // Pake must go out before Confirm: the opener derives its keys from Pake, and a Confirm met
    // while it still awaits Pake would close it.
    std::vector<PairOutput> out{detail::send_wire({PairWire::Pake{{own.begin(), own.end()}}}),
                                detail::send_wire({PairWire::Confirm{{mac.begin(), mac.end()}}})};
    state_ = AwaitConfirm{std::move(keys)};
    return out;
  }
  if (auto* confirm = std::get_if<PairWire::Confirm>(&message.body)) {
    auto* waiting = std::get_if<AwaitConfirm>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kJoinerUnexpected);
    // The two sides use different confirmation keys, so our own MAC sent back to us would not pass
    // as the opener's.
    if (!mac_matches(waiting->keys.opener_confirm.bytes, confirm->mac)) return PairError::bad_code();
    state_ = AwaitGrant{std::move(waiting->keys)};
    return std::vector<PairOutput>{};
  }
  if (auto* grant = std::get_if<PairWire::Grant>(&message.body)) {
    auto* waiting = std::get_if<AwaitGrant>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kJoinerUnexpected);
    auto plain = open_session(waiting->keys.session.bytes, slot_, kGrantDirection, grant->sealed);
    if (!plain) return plain.error();
    auto record = read_account_grant(*plain);
    // Wiped before the parse result is looked at, so a failed parse clears the buffer too.
    sodium_memzero(plain->data(), plain->size());  // it holds the account key
    if (!record) return record.error();
    if (!sync_proto::is_ulid(record->account_id)) {
      return PairError::bad_material("account_id 不是合法 ULID");
    }
    if (record->k_acc.size() != 32) return PairError::bad_material("K_acc 长度不是 32B");
    if (record->server_url.empty()) return PairError::bad_material("server_url 为空");
    // account_id is copied here because the next line moves the whole record into the state.
    std::vector<PairOutput> out{{PairOutput::GrantPending{record->account_id}}};
    state_ = GrantPending{std::move(record).value(), std::move(waiting->keys)};
    return out;
  }
  if (std::holds_alternative<PairWire::Done>(message.body)) {
    auto* waiting = std::get_if<AwaitDone>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kJoinerUnexpected);
    // No new state is set: the joiner stays Closed after handing out the grant, so a second Done
    // is out of order.
    return std::vector<PairOutput>{{PairOutput::Granted{std::move(waiting->grant)}}};
  }
  return PairError::out_of_order(kJoinerUnexpected);  // Enroll, which only the joiner sends
}

Steps Joiner::approve() {
  State current = std::exchange(state_, Closed{});
  auto* pending = std::get_if<GrantPending>(&current);
  if (pending == nullptr) return PairError::out_of_order("approve 只在 GrantPending 停点合法");
  const std::vector<uint8_t> plain = write_device_enroll(enroll_);
  std::vector<uint8_t> sealed = seal_session(pending->keys.session.bytes, slot_, kEnrollDirection, plain);
  std::vector<PairOutput> out{detail::send_wire({PairWire::Enroll{std::move(sealed)}})};
  // Done arrives unsealed, so the session keys are not carried any further.
  state_ = AwaitDone{std::move(pending->grant)};
  return out;
}

}  // namespace quorvel::sync::pair
