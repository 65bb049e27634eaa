// ClientMsg: one message that a device sends to the relay and account
// server, and encode(), which writes it as the one CBOR data item that fills
// one WebSocket binary message. The device only writes these; the relay
// reads them with decode_client() (decode_client.h).
//
// On the wire a kind is named by its name: a kind without fields is the
// bare text of its name, any other kind a map of one pair from its name to
// the map of its fields, in declaration order. Kind names, field names and
// the Lane names travel: never rename them.
//
// Plain values and a pure function; safe to copy between threads, and
// encode() may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync_proto/device_action.h"

namespace quorvel::sync_proto {

// The lane of a relayed message; written as its name. Never renumber.
enum class Lane : uint8_t {
  Mail = 0,
  Direct = 1,
};

// "Mail" or "Direct".
std::string_view lane_name(Lane lane);

struct ClientMsg {
  // Account creation. `caps` is left out of the map when empty.
  struct RegisterFirst {
    std::string account;
    std::string device;
    std::vector<uint8_t> pubkey;
    std::vector<uint8_t> sig;
    std::vector<std::string> caps;
    friend bool operator==(const RegisterFirst&, const RegisterFirst&) = default;
  };
  // Answer to the server's challenge. `caps` is left out when empty.
  struct Auth {
    std::string account;
    std::string device;
    std::vector<uint8_t> sig;
    std::vector<std::string> caps;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  // One sealed message for device `to` ("*": every device of the account),
  // numbered `n` on this connection; the server answers Ack or Nack with n.
  struct Send {
    uint64_t n = 0;
    std::string to;
    Lane lane = Lane::Mail;
    std::vector<uint8_t> blob;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct RegisterDevice {
    std::string account;
    std::string new_device;
    std::vector<uint8_t> new_pubkey;
    std::vector<uint8_t> sig_by_old;
    friend bool operator==(const RegisterDevice&, const RegisterDevice&) = default;
  };
  // Same fields as RegisterDevice; no flow of this system sends it.
  struct SeatLease {
    std::string account;
    std::string new_device;
    std::vector<uint8_t> new_pubkey;
    std::vector<uint8_t> sig_by_old;
    friend bool operator==(const SeatLease&, const SeatLease&) = default;
  };
  struct DeviceAdmin {
    std::string account;
    std::string target;
    DeviceAction action = DeviceAction::Remove;
    std::vector<uint8_t> sig;
    friend bool operator==(const DeviceAdmin&, const DeviceAdmin&) = default;
  };
  struct RosterReq {
    uint64_t n = 0;
    friend bool operator==(const RosterReq&, const RosterReq&) = default;
  };
  struct PairOpen {
    friend bool operator==(const PairOpen&, const PairOpen&) = default;
  };
  struct PairJoin {
    uint64_t slot = 0;
    friend bool operator==(const PairJoin&, const PairJoin&) = default;
  };
  struct PairMsg {
    uint64_t slot = 0;
    std::vector<uint8_t> blob;
    friend bool operator==(const PairMsg&, const PairMsg&) = default;
  };
  struct PairClose {
    uint64_t slot = 0;
    friend bool operator==(const PairClose&, const PairClose&) = default;
  };
  // Keep-alive; nothing is awaited.
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };

  // The alternatives stand in declaration order; the index never travels.
  using Kind = std::variant<RegisterFirst, Auth, Send, RegisterDevice, SeatLease, DeviceAdmin, RosterReq,
                            PairOpen, PairJoin, PairMsg, PairClose, Ping>;
  Kind kind;

  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

// The bytes of one binary message. Checks nothing and cannot fail: field
// contents of any length are written as given, heads in their shortest form.
std::vector<uint8_t> encode(const ClientMsg& msg);

}  // namespace quorvel::sync_proto
