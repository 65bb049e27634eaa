// ServerMsg: one message from the relay and account server to a device, as
// decode() reads it from one binary WebSocket frame (and encode_server(),
// encode_server.h, writes it on the relay side). The kinds and their
// fields are named on the wire (the kind's name, then each field's name), so
// their declaration order never travels except in the positional form of a
// body, where it is the order of the elements: never reorder the fields.
//
// The values are kept as the server sent them: no id, length, time or unit
// is checked here; the code that acts on a message checks what it relies on.
//
// Plain values; safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync_proto/device_action.h"
#include "sync_proto/roster_entry.h"

namespace quorvel::sync_proto {

// What happened to the other side of a pairing. On the wire by name.
enum class PairEvent { Joined, Left, Closed };

// Why the account's data plane is restricted. On the wire by name; a name
// that this reader does not know makes the whole status unreadable.
enum class Restriction { FastlaneExhausted, SeatOverage, AdminAbuse };

// How the server lets the account's data through. On the wire by name.
enum class DataPlane { Open, RateLimited, SeatClosed };

struct ServerMsg {
  struct Challenge {
    std::vector<uint8_t> nonce;
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  struct Authed {
    friend bool operator==(const Authed&, const Authed&) = default;
  };
  struct Err {
    std::string code;
    std::string msg;
    friend bool operator==(const Err&, const Err&) = default;
  };
  struct Deliver {
    std::string from;
    std::string to;
    std::vector<uint8_t> blob;
    friend bool operator==(const Deliver&, const Deliver&) = default;
  };
  struct Ack {
    uint64_t n = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Nack {
    uint64_t n = 0;
    std::string code;
    friend bool operator==(const Nack&, const Nack&) = default;
  };
  struct Registered {
    std::string device;
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct SeatLease {
    std::string device;
    friend bool operator==(const SeatLease&, const SeatLease&) = default;
  };
  struct PairSlot {
    uint64_t slot = 0;
    friend bool operator==(const PairSlot&, const PairSlot&) = default;
  };
  struct PairMsg {
    uint64_t slot = 0;
    std::vector<uint8_t> blob;
    friend bool operator==(const PairMsg&, const PairMsg&) = default;
  };
  struct PairPeer {
    PairEvent event = PairEvent::Joined;
    friend bool operator==(const PairPeer&, const PairPeer&) = default;
  };
  struct Peer {
    std::string device;
    bool online = false;
    friend bool operator==(const Peer&, const Peer&) = default;
  };
  struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // The account's plan and usage. The four times and the two tiers are the
  // server's texts, the counts and the rate its numbers, taken as sent.
  struct AccountStatusV1 {
    uint64_t status_revision = 0;
    std::string server_now;
    std::optional<std::string> configured_tier;
    std::string effective_tier;
    std::optional<std::string> expires_at;
    uint32_t seat_count = 0;
    uint32_t seat_quota = 0;
    uint64_t fastlane_used = 0;
    uint64_t fastlane_quota = 0;
    std::vector<Restriction> restriction_reasons;
    uint64_t effective_rate_bps = 0;
    std::string period_start;
    std::string period_end;
    DataPlane data_plane = DataPlane::Open;
    friend bool operator==(const AccountStatusV1&, const AccountStatusV1&) = default;
  };
  struct Roster {
    std::optional<uint64_t> request;  // the RosterReq answered; absent when unasked
    uint64_t revision = 0;
    std::vector<RosterEntry> devices;
    friend bool operator==(const Roster&, const Roster&) = default;
  };
  struct DeviceAdminOk {
    std::string target;
    DeviceAction action = DeviceAction::Remove;
    friend bool operator==(const DeviceAdminOk&, const DeviceAdminOk&) = default;
  };
  struct RosterNack {
    uint64_t n = 0;
    std::string code;
    friend bool operator==(const RosterNack&, const RosterNack&) = default;
  };

  // In declaration order.
  using Kind = std::variant<Challenge, Authed, Err, Deliver, Ack, Nack, Registered, SeatLease,
                            PairSlot, PairMsg, PairPeer, Peer, Pong, AccountStatusV1, Roster,
                            DeviceAdminOk, RosterNack>;
  Kind kind;

  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// The kind's name as it stands on the wire ("Challenge", "Ack" …).
std::string_view kind_name(const ServerMsg& msg);

// The names of the enumerations as they stand on the wire.
std::string_view pair_event_name(PairEvent event);
std::string_view restriction_name(Restriction restriction);
std::string_view data_plane_name(DataPlane plane);

}  // namespace quorvel::sync_proto
