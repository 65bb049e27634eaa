// PairWire: the five messages the two devices of a pairing exchange through
// the server's PairMsg relay, and the two records that travel sealed inside
// them (the account grant, opener to joiner; the device enrolment, joiner
// to opener), with their CBOR codec. Plain values; the codec keeps no state
// and is safe on any thread.
//
// On the wire between devices of different versions, so never change it
// (shortest heads, definite lengths, no tags, keys in this order):
// - Pake {"Pake": {"msg": bytes}}, 46 bytes with a 33-byte message
//   (A1 64 "Pake" A1 63 "msg" 58 21 ...);
// - Confirm {"Confirm": {"mac": bytes}}, 48 bytes with a 32-byte MAC;
// - Grant {"Grant": {"sealed": bytes}}, Enroll {"Enroll": {"sealed": bytes}};
// - Done, the bare text "Done" (64 44 6F 6E 65);
// - AccountGrant {"account_id": text, "k_acc": bytes, "server_url": text};
// - DeviceEnroll {"device_id": text, "pubkey": bytes}, 80 bytes with a
//   26-character id and a 32-byte key.
// The codec checks no lengths; the state machines do.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/or_error.h"
#include "sync/pair/pair_error.h"

namespace quorvel::sync::pair {

struct PairWire {
  struct Pake {
    std::vector<uint8_t> msg;  // the sender's SPAKE2 message
    bool operator==(const Pake&) const = default;
  };
  struct Confirm {
    std::vector<uint8_t> mac;  // the sender's key-confirmation MAC
    bool operator==(const Confirm&) const = default;
  };
  struct Grant {
    std::vector<uint8_t> sealed;  // the sealed AccountGrant
    bool operator==(const Grant&) const = default;
  };
  struct Enroll {
    std::vector<uint8_t> sealed;  // the sealed DeviceEnroll
    bool operator==(const Enroll&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };

  // The order is not on the wire (the names are) but is fixed all the same.
  using Body = std::variant<Pake, Confirm, Grant, Enroll, Done>;
  Body body;

  bool operator==(const PairWire&) const = default;
};

struct AccountGrant {
  std::string account_id;      // a ULID
  std::vector<uint8_t> k_acc;  // the account key, 32 bytes
  std::string server_url;      // not empty
  bool operator==(const AccountGrant&) const = default;
};

struct DeviceEnroll {
  std::string device_id;        // a ULID
  std::vector<uint8_t> pubkey;  // an Ed25519 public key, 32 bytes
  bool operator==(const DeviceEnroll&) const = default;
};

std::vector<uint8_t> encode_wire(const PairWire& message);

// Reads the message at the front of `bytes`, more leniently than the writer
// writes: tags skipped in front of the message, its name, a key and a field
// value (not a body); the name bare (followed by the body, if any) or as the
// one key of a definite map; names and keys as text or byte strings of at
// most 4,096 bytes; a body as a map (unknown keys skipped, the field once)
// or an array whose first element is the field; bytes also as chunks or
// arrays of integers 0 to 255. The value of {"Done": ...} is not read, nor
// anything after the message. Every refusal is Decode.
OrError<PairWire, PairError> decode_wire(std::span<const uint8_t> bytes);

std::vector<uint8_t> write_account_grant(const AccountGrant& grant);
std::vector<uint8_t> write_device_enroll(const DeviceEnroll& enroll);

// The records must be maps (of either length form); otherwise the rules of
// decode_wire; texts definite or chunked. Every refusal is Decode. No content
// checks: the state machines make them.
OrError<AccountGrant, PairError> read_account_grant(std::span<const uint8_t> bytes);
OrError<DeviceEnroll, PairError> read_device_enroll(std::span<const uint8_t> bytes);

// For internal-error texts: the variant or type name and its fields; the
// k_acc of a grant is never shown.
std::string debug_form(const AccountGrant& grant);
std::string debug_form(const PairWire& message);

}  // namespace quorvel::sync::pair
