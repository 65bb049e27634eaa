/*
 * Lays out the bytes to be signed for four kinds of request. Each builder chooses its label and
 * hands views of its fields to join, which adds up the sizes and copies everything into a new
 * vector. The views need the caller's memory only until join returns; the result owns its bytes.
 */
#include "sync_proto/signed_payloads.h"

#include <initializer_list>

#include "sync_proto/wire_constants.h"

namespace quorvel::sync_proto {

namespace {

// The label and the parts, back to back, in one allocation.
std::vector<uint8_t> join(std::string_view label, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t size = label.size();
  for (auto part : parts) size += part.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), label.begin(), label.end());
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  // Copies nothing: the span points into the text, which must stay alive until join has read it.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<uint8_t> auth_sig_payload(std::span<const uint8_t> nonce, std::string_view account,
                                      std::string_view device) {
  return join(kAuthSigLabel, {nonce, bytes_of(account), bytes_of(device)});
}

std::vector<uint8_t> register_first_sig_payload(std::span<const uint8_t> nonce, std::string_view account,
                                                std::string_view device, std::span<const uint8_t> pubkey) {
  return join(kRegisterFirstSigLabel, {nonce, bytes_of(account), bytes_of(device), pubkey});
}

std::vector<uint8_t> register_device_sig_payload(std::string_view account, std::string_view new_device,
                                                 std::span<const uint8_t> new_pubkey) {
  // With 26-byte ids and a 32-byte Ed25519 key the payload has 31 + 26 + 26 + 32 = 115 bytes.
  return join(kRegisterDeviceSigLabel, {bytes_of(account), bytes_of(new_device), new_pubkey});
}

std::vector<uint8_t> device_admin_sig_payload(std::span<const uint8_t> nonce, std::string_view account,
                                              std::string_view device, std::string_view target,
                                              DeviceAction action) {
  // A named local, because the span below needs an address that stays valid while join copies.
  // GrantAdmin makes the payload end in the byte 2.
  const uint8_t action_byte = device_action_wire_byte(action);
  return join(kDeviceAdminSigLabel,
              {nonce, bytes_of(account), bytes_of(device), bytes_of(target), std::span(&action_byte, 1)});
}

}  // namespace quorvel::sync_proto
