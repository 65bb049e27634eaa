// Devices for the relay's tests: fresh ids, an Ed25519 key per device
// (libsodium), and the signed client messages that the flows of a real
// device send, built from the same signed payloads.
//
// Plain values and functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sync_proto/client_msg.h"
#include "sync_proto/device_action.h"

namespace quorvel::relay::testing {

struct TestDevice {
  std::string account;
  std::string device;
  std::array<uint8_t, 32> seed{};    // the Ed25519 seed of the device's key
  std::array<uint8_t, 32> pubkey{};  // its public half
};

// A random id in the strict form (26 Crockford base-32 digits, the first
// "0" to "7"), led by the current time in milliseconds as ULIDs are.
std::string new_ulid();

// A device with a new id and a new key, of `account`.
TestDevice make_device(const std::string& account);

// The 64-byte Ed25519 signature of `payload` by the device's key.
std::vector<uint8_t> sign(const TestDevice& device, std::span<const uint8_t> payload);

// Creates the device's account with the device as its first admin.
sync_proto::ClientMsg register_first(const TestDevice& device, std::span<const uint8_t> nonce);

// Answers the connection's challenge.
sync_proto::ClientMsg auth(const TestDevice& device, std::span<const uint8_t> nonce,
                           std::vector<std::string> caps = {"device_roster_v1"});

// `opener` (registered, of the same account) registers `new_device`.
sync_proto::ClientMsg register_device(const TestDevice& opener, const TestDevice& new_device);

// `actor` asks for `action` on `target`, signed over the nonce of the
// challenge that authenticated the actor's connection.
sync_proto::ClientMsg device_admin(const TestDevice& actor, std::span<const uint8_t> nonce,
                                   const std::string& target, sync_proto::DeviceAction action);

}  // namespace quorvel::relay::testing
