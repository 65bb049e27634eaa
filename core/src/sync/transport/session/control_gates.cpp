/*
 * Decides from a snapshot of the session's open flows whether a request may start, and builds the
 * signed device administration message. Each refusal function returns the first reason that
 * applies, so the order of its checks decides which text the user sees.
 */
#include "sync/transport/session/control_gates.h"

#include <string>

#include "clock/ulid.h"
#include "sync/lan/handshake_bytes.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::sync::transport {

std::optional<std::string_view> pair_start_refusal(const SessionFlows& flows) {
  if (!flows.engine) return kInitialSyncPairText;
  // Checked before the busy rule: a second pairing learns that one runs.
  if (flows.pairing) return kPairRunsText;
  // Pairing is already ruled out here, so this means an administration request or a roster waiter.
  if (flows.busy()) return kBusyText;
  return std::nullopt;
}

std::optional<std::string_view> device_admin_refusal(const SessionFlows& flows,
                                                     std::string_view target) {
  // Checked before the busy rule, whose text asks the user to try again later: waiting would not
  // lift this refusal.
  if (!roster::roster_cap_gate(flows.roster).ok()) return roster::kNotCapableText;
  if (flows.busy()) return kBusyText;
  if (!clock::is_canonical_device_id(target)) return kBadDeviceIdText;
  return std::nullopt;
}

std::optional<std::string_view> roster_refresh_refusal(const SessionFlows& flows) {
  if (!roster::roster_cap_gate(flows.roster).ok()) return roster::kNotCapableText;
  if (flows.busy()) return kBusyText;
  return std::nullopt;
}

sync_proto::ClientMsg device_admin_msg(std::span<const uint8_t> nonce, std::string_view account,
                                       std::string_view device,
                                       std::span<const unsigned char, 32> device_key,
                                       std::string_view target, sync_proto::DeviceAction action) {
  // The nonce and the sending device are signed but not put in the message, so the receiver has to
  // know both from the connection.
  const auto payload = sync_proto::device_admin_sig_payload(nonce, account, device, target, action);
  const lan::Signature sig = lan::sign(device_key, payload);
  return sync_proto::ClientMsg{
      sync_proto::ClientMsg::DeviceAdmin{std::string(account), std::string(target), action,
                                         std::vector<uint8_t>(sig.begin(), sig.end())}};
}

}  // namespace quorvel::sync::transport
