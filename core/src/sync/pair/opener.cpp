/*
 * Drives the side of pairing that already holds the account key. A joiner's arrival releases the
 * SPAKE2 message, the joiner's reply yields the keys, its MAC unlocks the grant, and its enrolment
 * becomes a registration request; the registration receipt then ends the exchange. Each step first
 * swaps the state for Closed and stores a new one only once its checks have passed, so a call out
 * of this order ends the pairing.
 */
#include "sync/pair/opener.h"

#include <sodium.h>

#include "sync/pair/pair_constants.h"
#include "sync/pair/pair_internal.h"
#include "sync_proto/ids.h"

namespace quorvel::sync::pair {
namespace {

constexpr std::string_view kOpenerUnexpected = "opener 收到与当前步骤不符的消息";


}  // namespace

Opener::Opener(uint64_t slot, std::string_view secret, AccountGrant grant)
    : state_(Closed{}), grant_(std::move(grant)), slot_(slot) {
  if (grant_.k_acc.size() != 32) detail::stop("K_acc 恒 32B(sync_meta 损坏?)");
  const Identities ids = identities(slot);
  state_ = AwaitJoin{spake2_start(Spake2Role::A, detail::bytes_of(secret), ids.opener, ids.joiner)};
}

Steps Opener::on_joined() {
  State current = std::exchange(state_, Closed{});
  auto* waiting = std::get_if<AwaitJoin>(&current);
  if (waiting == nullptr) return PairError::out_of_order("此刻不该有人入槽");
  // The message goes out now while the Spake2 itself is kept, because finishing needs the joiner's
  // message as well.
  const auto message = waiting->spake.message();
  std::vector<PairOutput> out{detail::send_wire({PairWire::Pake{{message.begin(), message.end()}}})};
  state_ = AwaitPake{std::move(waiting->spake)};
  return out;
}

Steps Opener::on_msg(std::span<const uint8_t> bytes) {
  auto decoded = decode_wire(bytes);
  if (!decoded) return decoded.error();  // the state stays as it was
  return step(std::move(decoded).value(), std::exchange(state_, Closed{}));
}

Steps Opener::step(PairWire message, State current) {
  if (auto* pake = std::get_if<PairWire::Pake>(&message.body)) {
    auto* waiting = std::get_if<AwaitPake>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kOpenerUnexpected);
    const std::optional<crypto::SubKey> shared = spake2_finish(std::move(waiting->spake), pake->msg);
    if (!shared) return PairError::key_exchange();
    // Nothing is sent at this point; the joiner has to prove the code first.
    state_ = AwaitConfirm{session_keys(shared->bytes)};
    return std::vector<PairOutput>{};
  }
  if (auto* confirm = std::get_if<PairWire::Confirm>(&message.body)) {
    auto* waiting = std::get_if<AwaitConfirm>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kOpenerUnexpected);
    SessionKeys& keys = waiting->keys;
    // A mistyped code does not show up in spake2_finish; it gives the two sides different keys,
    // and this comparison is where that surfaces.
    if (!mac_matches(keys.joiner_confirm.bytes, confirm->mac)) return PairError::bad_code();
    const std::array<uint8_t, 32> mac = confirm_mac(keys.opener_confirm.bytes);
    std::vector<uint8_t> plain = write_account_grant(grant_);
    std::vector<uint8_t> sealed = seal_session(keys.session.bytes, slot_, kGrantDirection, plain);
    sodium_memzero(plain.data(), plain.size());  // it holds the account key
    // Confirm must precede Grant: a joiner that still awaits Confirm treats a Grant as out of
    // order and closes.
    std::vector<PairOutput> out{detail::send_wire({PairWire::Confirm{{mac.begin(), mac.end()}}}),
                                detail::send_wire({PairWire::Grant{std::move(sealed)}})};
    state_ = AwaitEnroll{std::move(keys)};
    return out;
  }
  if (auto* enroll = std::get_if<PairWire::Enroll>(&message.body)) {
    auto* waiting = std::get_if<AwaitEnroll>(&current);
    if (waiting == nullptr) return PairError::out_of_order(kOpenerUnexpected);
    auto plain = open_session(waiting->keys.session.bytes, slot_, kEnrollDirection, enroll->sealed);
    if (!plain) return plain.error();
    auto record = read_device_enroll(*plain);
    if (!record) return record.error();
    if (!sync_proto::is_ulid(record->device_id)) {
      return PairError::bad_material("device_id 不是合法 ULID");
    }
    if (record->pubkey.size() != 32) return PairError::bad_material("公钥长度不是 32B");
    // This call reads 32 bytes from the pointer, so the length check has to come before it.
    if (crypto_core_ed25519_is_valid_point(record->pubkey.data()) != 1) {
      return PairError::bad_material("公钥不是合法 Ed25519 曲线点");
    }
    PairOutput::Register reg{std::move(record->device_id), {}};
    std::copy(record->pubkey.begin(), record->pubkey.end(), reg.pubkey.begin());
    // The keys are dropped here, since the remaining Done message is not sealed.
    state_ = AwaitRegistered{};
    return std::vector<PairOutput>{{std::move(reg)}};
  }
  return PairError::out_of_order(kOpenerUnexpected);  // Grant, Done, or any other state
}

Steps Opener::on_registered() {
  const State current = std::exchange(state_, Closed{});
  if (!std::holds_alternative<AwaitRegistered>(current)) {
    return PairError::out_of_order("此刻不该有注册回执");
  }
  // Outputs are carried out in order, so Done is sent to the joiner before the pairing is reported
  // as finished. The state stays Closed.
  return std::vector<PairOutput>{detail::send_wire({PairWire::Done{}}), {PairOutput::Finished{}}};
}

}  // namespace quorvel::sync::pair
