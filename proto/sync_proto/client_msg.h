// ClientMsg: one message that a device sends to the relay and account
// server, and encode(), which writes it as the one CBOR data item that fills
// one WebSocket binary message. The device only writes these; there is no
// reader for them here.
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
  };
  // Answer to the server's challenge. `caps` is left out when empty.
  struct Auth {
    std::string account;
    std::string device;
    std::vector<uint8_t> sig;
    std::vector<std::string> caps;
  };
  // One sealed message for device `to` ("*": every device of the account),
  // numbered `n` on this connection; the server answers Ack or Nack with n.
  struct Send {
    uint64_t n = 0;
    std::string to;
    Lane lane = Lane::Mail;
    std::vector<uint8_t> blob;
  };
  struct RegisterDevice {
    std::string account;
    std::string new_device;
    std::vector<uint8_t> new_pubkey;
    std::vector<uint8_t> sig_by_old;
  };
  // Same fields as RegisterDevice; no flow of this system sends it.
  struct SeatLease {
    std::string account;
    std::string new_device;
    std::vector<uint8_t> new_pubkey;
    std::vector<uint8_t> sig_by_old;
  };
  struct DeviceAdmin {
    std::string account;
    std::string target;
    DeviceAction action = DeviceAction::Remove;
    std::vector<uint8_t> sig;
  };
  struct RosterReq {
    uint64_t n = 0;
  };
  struct PairOpen {};
  struct PairJoin {
    uint64_t slot = 0;
  };
  struct PairMsg {
    uint64_t slot = 0;
    std::vector<uint8_t> blob;
  };
  struct PairClose {
    uint64_t slot = 0;
  };
  // Keep-alive; nothing is awaited.
  struct Ping {};

  // The alternatives stand in declaration order; the index never travels.
  using Kind = std::variant<RegisterFirst, Auth, Send, RegisterDevice, SeatLease, DeviceAdmin, RosterReq,
                            PairOpen, PairJoin, PairMsg, PairClose, Ping>;
  Kind kind;
};

// The bytes of one binary message. Checks nothing and cannot fail: field
// contents of any length are written as given, heads in their shortest form.
std::vector<uint8_t> encode(const ClientMsg& msg);

}  // namespace quorvel::sync_proto
