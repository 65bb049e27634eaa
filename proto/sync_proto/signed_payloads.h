// The byte strings that a device signs with its Ed25519 key for the four
// client messages that carry a signature. Each is its label (wire_constants.h)
// followed directly by the fields: text as its UTF-8 bytes, bytes as they
// are, the action as one byte; no separators, prefixes or terminators. Device
// and server must build them identically: never reorder the fields.
//
// The functions check nothing (any field length is taken) and sign nothing;
// each returns a new buffer. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sync_proto/device_action.h"

namespace quorvel::sync_proto {

// Signed for Auth: the challenge nonce, the account id, the device id.
std::vector<uint8_t> auth_sig_payload(std::span<const uint8_t> nonce, std::string_view account,
                                      std::string_view device);

// Signed for RegisterFirst by the new device's own key, whose public half is
// `pubkey`.
std::vector<uint8_t> register_first_sig_payload(std::span<const uint8_t> nonce, std::string_view account,
                                                std::string_view device, std::span<const uint8_t> pubkey);

// Signed for RegisterDevice by the already registered device. Carries no
// nonce, so it is the same on whichever connection it is sent.
std::vector<uint8_t> register_device_sig_payload(std::string_view account, std::string_view new_device,
                                                 std::span<const uint8_t> new_pubkey);

// Signed for DeviceAdmin by the acting `device`, over the nonce of the
// challenge that authenticated the current connection.
std::vector<uint8_t> device_admin_sig_payload(std::span<const uint8_t> nonce, std::string_view account,
                                              std::string_view device, std::string_view target,
                                              DeviceAction action);

}  // namespace quorvel::sync_proto
