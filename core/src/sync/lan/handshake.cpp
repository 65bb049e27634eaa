/*
 * Drives both ends of the handshake, one function per message. Each side feeds its own fresh nonce
 * in and demands it back inside the other's sealed reply, which ties the reply to this run. Both
 * then work on the same transcript bytes, with the dialer's id and nonce first whichever side
 * builds them; the signatures and the link id depend on that order. A received message passes the
 * same gates in turn: not yet finished, right wire type, blob opens, right inner type, nonce
 * echoed, signature verifies.
 */
#include "sync/lan/handshake.h"

#include <algorithm>

#include "sync/crypto/aad.h"
#include "sync/crypto/seal.h"
#include "sync/lan/lan_seal.h"
#include "sync/lan/handshake_labels.h"

namespace quorvel::sync::lan {
namespace {

crypto::SecretKey32 secret_of(std::span<const uint8_t, 32> bytes) {
  std::array<unsigned char, 32> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  crypto::SecretKey32 key(copy);
  std::fill(copy.begin(), copy.end(), 0);
  return key;
}

Bytes32 bytes_of(std::span<const uint8_t, 32> bytes) {
  Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// `from` is the sender of this one blob, not always the dialer, unlike in the transcript. Sealer
// and opener must pass the ids in the same order, so each side swaps them between sending and
// receiving.
crypto::FrameCtx lan_ctx(std::string_view account_id, std::string_view from, std::string_view to) {
  return crypto::FrameCtx{account_id, from, to, crypto::Domain::LanHandshake};
}

// Opens a handshake blob sent by `from` to `to`: SealedUnreadable when it is
// short or not authentic, OutOfOrder when the plaintext is no LanMsg.
OrError<LanMsg, LanError> open_blob(const crypto::SecretKey32& k_acc, std::string_view account_id,
                                    std::string_view from, std::string_view to,
                                    std::span<const uint8_t> blob) {
  auto opened = crypto::open_msg<LanMsg>(k_acc.view(), lan_ctx(account_id, from, to), blob);
  if (opened) return std::move(opened).value();
  if (opened.error() == crypto::OpenError::Decode) {
    return out_of_order("lan 域密文里不是合法 LanMsg");
  }
  return lan_error(LanErrorKind::SealedUnreadable);
}

}  // namespace

LanDialer::Started LanDialer::start(std::string_view account_id, std::span<const uint8_t, 32> k_acc,
                                    std::span<const uint8_t, 32> device_key,
                                    std::string_view device_id, std::string_view peer_device_id,
                                    std::span<const uint8_t, 32> peer_key) {
  const Bytes32 nonce_d = random32();
  const crypto::SubKey mac_key = intro_mac_key(k_acc);
  const Bytes32 mac = intro_mac(mac_key.bytes, account_id, device_id, peer_device_id, nonce_d);
  // The ids and keys are copied into the dialer, so the caller's views need only last for this
  // call.
  LanDialer dialer{std::string(account_id), std::string(device_id), std::string(peer_device_id),
                   secret_of(k_acc),        secret_of(device_key),  bytes_of(peer_key),
                   nonce_d,                 false};
  LanWire intro{LanWire::Intro{kLanVersion, std::string(device_id),
                               std::vector<uint8_t>(nonce_d.begin(), nonce_d.end()),
                               std::vector<uint8_t>(mac.begin(), mac.end())}};
  return Started{std::move(dialer), std::move(intro)};
}

OrError<std::pair<LanWire, PeerLink>, LanError> LanDialer::on_accept(const LanWire& wire) {
  if (finished) return out_of_order("握手已终局");
  // Set before the first check, so even a message of the wrong type uses the dialer up; a retry
  // needs a new start and with it a new nonce_d.
  finished = true;
  const auto* accept = std::get_if<LanWire::Accept>(&wire.body);
  if (accept == nullptr) return out_of_order("此刻只该收 Accept");
  auto opened = open_blob(k_acc, account_id, peer_device_id, device_id, accept->blob);
  if (!opened) return opened.error();
  const auto* msg = std::get_if<LanMsg::Accept>(&opened->body);
  if (msg == nullptr) return out_of_order("lan 密文里不是 Accept");
  // An Accept from an earlier run opens under the same account key and ids but echoes another
  // nonce_d, and stops here. The comparison also covers the length, as nonce_d is 32 bytes.
  if (!ct_equal(msg->nonce_d, nonce_d)) return lan_error(LanErrorKind::NonceMismatch);
  // The nonce arrives as a vector of any length and is about to enter the transcript, so its size
  // is settled first.
  if (msg->nonce_l.size() != 32) return bad_material("Accept.nonce_l 长度不是 32B");

  const std::vector<uint8_t> tx = lan::transcript(account_id, device_id, peer_device_id, nonce_d, msg->nonce_l);
  // The listener's signature is checked before this device signs anything. The role text differs
  // between the two payloads, so one side's signature over a transcript does not verify as the
  // other's.
  auto verified = verify(peer_key, sig_payload(tx, kListenerRole), msg->sig_l);
  if (!verified) return verified.error();
  const Signature sig_d = sign(device_key.view(), sig_payload(tx, kDialerRole));
  const LanMsg reply{LanMsg::Confirm{msg->nonce_l, std::vector<uint8_t>(sig_d.begin(), sig_d.end())}};
  LanWire confirm{LanWire::Confirm{
      crypto::seal_msg(k_acc.view(), lan_ctx(account_id, device_id, peer_device_id), reply)}};
  // The dialer has its link now, before the listener has seen the Confirm; the listener gets its
  // own only once on_confirm succeeds.
  return std::make_pair(std::move(confirm), PeerLink{peer_device_id, link_id(tx)});
}

OrError<LanListener::Accepted, LanError> LanListener::accept(const ResolvedIntro& resolved,
                                                             std::optional<Bytes32> peer_key,
                                                             bool peer_has_link, DupCache& dup_cache,
                                                             uint64_t now_ms) {
  const LanAdmit& space = resolved.admit;
  if (resolved.from == space.device_id) return out_of_order("Intro.from 是本机 device_id");
  const IntroFacts facts{resolved.from, resolved.nonce_d, resolved.mac};
  // Checked ahead of the cache, so an Intro whose MAC does not match this space takes up no cache
  // entry.
  if (!intro_mac_matches(space, facts)) return lan_error(LanErrorKind::IntroNoMatch);
  // Registration comes before the key and link checks. An Intro turned away below with
  // PeerKeyUnknown or LinkExists therefore gets IntroReplayed if the same bytes come again within
  // the lifetime; the dialer must start afresh with a new nonce_d.
  if (auto fresh = dup_cache.check_and_register(resolved.from, resolved.nonce_d, now_ms); !fresh) {
    return fresh.error();
  }
  if (!peer_key) return lan_error(LanErrorKind::PeerKeyUnknown);
  if (peer_has_link) return lan_error(LanErrorKind::LinkExists);

  const Bytes32 nonce_l = random32();
  // The qualifier is needed: inside LanListener the plain name `transcript` finds the member, not
  // the function.
  std::vector<uint8_t> tx =
      lan::transcript(space.account_id, resolved.from, space.device_id, resolved.nonce_d, nonce_l);
  const Signature sig_l = sign(space.device_key, sig_payload(tx, kListenerRole));
  const LanMsg msg{LanMsg::Accept{resolved.nonce_d, std::vector<uint8_t>(nonce_l.begin(), nonce_l.end()),
                                  std::vector<uint8_t>(sig_l.begin(), sig_l.end())}};
  LanWire reply{LanWire::Accept{
      crypto::seal_msg(space.k_acc, lan_ctx(space.account_id, space.device_id, resolved.from), msg)}};
  // The views in `space` are valid only under the admission table's lock, so the listener takes
  // its own copies. The transcript moves in last, after the signature has been made from it.
  LanListener listener{std::string(space.account_id), std::string(space.device_id), resolved.from,
                       std::move(tx), nonce_l, secret_of(space.k_acc), *peer_key};
  return Accepted{std::move(listener), std::move(reply)};
}

OrError<PeerLink, LanError> LanListener::on_confirm(const LanWire& wire) {
  if (!transcript) return out_of_order("握手已终局");
  // The optional doubles as the once-only flag. Moving the vector out leaves the optional engaged,
  // so the reset is what makes a second call fail; it happens before any check, so a bad Confirm
  // ends the listener too.
  const std::vector<uint8_t> tx = std::move(*transcript);
  transcript.reset();
  const auto* confirm = std::get_if<LanWire::Confirm>(&wire.body);
  if (confirm == nullptr) return out_of_order("此刻只该收 Confirm");
  auto opened = open_blob(k_acc, account_id, peer_device_id, device_id, confirm->blob);
  if (!opened) return opened.error();
  const auto* msg = std::get_if<LanMsg::Confirm>(&opened->body);
  if (msg == nullptr) return out_of_order("lan 密文里不是 Confirm");
  // nonce_l was drawn for this listener alone, so a Confirm made for another run is refused before
  // its signature is looked at.
  if (!ct_equal(msg->nonce_l, nonce_l)) return lan_error(LanErrorKind::NonceMismatch);
  // Uses the transcript kept from accept rather than one rebuilt from the message, so the dialer
  // must have signed exactly what this side signed, under the dialer's role.
  auto verified = verify(peer_key, sig_payload(tx, kDialerRole), msg->sig_d);
  if (!verified) return verified.error();
  return PeerLink{peer_device_id, link_id(tx)};
}

}  // namespace quorvel::sync::lan
