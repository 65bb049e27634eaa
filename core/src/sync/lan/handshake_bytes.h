// The byte strings of the LAN link handshake and the primitives over them:
// the introduction MAC, the transcript both sides sign, the signature
// payload, Ed25519 signing and strict verification, the link id, and the
// constant-time comparison every secret value is checked with. The layouts
// are on the wire (lan_wire.md): never change them. Pure functions apart
// from libsodium's one-time start-up; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/or_error.h"
#include "sync/crypto/keys.h"
#include "sync/lan/lan_error.h"

namespace quorvel::sync::lan {

using Bytes32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// HMAC-SHA256 under `mac_key` of the CBOR array [kIntroLabel, 1,
// account_id, from (the dialer), to (the listener), nonce_d].
Bytes32 intro_mac(std::span<const uint8_t, 32> mac_key, std::string_view account_id,
                  std::string_view from, std::string_view to, std::span<const uint8_t> nonce_d);
// The MAC input alone (tests and the MAC itself).
std::vector<uint8_t> intro_mac_input(std::string_view account_id, std::string_view from,
                                     std::string_view to, std::span<const uint8_t> nonce_d);
// The introduction MAC key of the account key; wipes itself.
crypto::SubKey intro_mac_key(std::span<const uint8_t, 32> k_acc);

// The CBOR array [kTranscriptLabel, 1, account_id, from, to, nonce_d,
// nonce_l]; `from` is always the dialer and `to` the listener.
std::vector<uint8_t> transcript(std::string_view account_id, std::string_view from,
                                std::string_view to, std::span<const uint8_t> nonce_d,
                                std::span<const uint8_t> nonce_l);

// 0x82, the transcript unchanged, then the one-letter role text.
std::vector<uint8_t> sig_payload(std::span<const uint8_t> transcript, std::string_view role);

// Ed25519 over `payload` with the 32-byte seed `device_key`; no failure.
Signature sign(std::span<const uint8_t, 32> device_key, std::span<const uint8_t> payload);
// Success only when the signature is exactly 64 bytes and passes strict
// Ed25519 verification under `peer_key` (a point that decodes, R and the
// key not of small order, S canonical, no cofactor); BadSignature else.
OrError<void, LanError> verify(std::span<const uint8_t, 32> peer_key,
                               std::span<const uint8_t> payload,
                               std::span<const uint8_t> signature);

// SHA-256 of the transcript.
Bytes32 link_id(std::span<const uint8_t> transcript);

// True when both have the same length and the same bytes, compared in time
// independent of where they differ (the length is not secret).
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// 32 bytes from the operating system's secure source.
Bytes32 random32();

}  // namespace quorvel::sync::lan
