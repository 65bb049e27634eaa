// The relay side of one server session, as the router sees it: the writer
// that puts a client message on the session's WebSocket, the counter that
// numbers the session's envelopes and the table of envelopes awaiting the
// server's Ack or Nack, with what each carried so that the answer can be
// applied.
//
// The server session makes one RelaySession when it is authenticated and
// drops it when the session ends; unanswered entries vanish with it. Not
// thread-safe: only the runtime's task touches it, inside one router
// operation at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/result.h"
#include "sync/transport/lan/ad_face.h"
#include "sync/transport/slot/relay_data.h"
#include "sync_proto/client_msg.h"

namespace quorvel::sync::transport {

// What an envelope carried.
namespace sent {
// A Hello or a Want; the reconcile debt a broadcast Hello pays.
struct Hello {
  std::optional<uint64_t> debt;
  bool operator==(const Hello&) const = default;
};
// The initial-sync request.
struct BootReq {
  bool operator==(const BootReq&) const = default;
};
// An initial-sync offer or chunk for a joining peer.
struct BootData {
  bool operator==(const BootData&) const = default;
};
// A chunk of an image served through the relay data window.
struct Blob {
  std::string to;
  RelayDataTicket ticket;
  bool operator==(const Blob&) const = default;
};
// An ops batch served through the relay data window. `pushed_seq` is the
// origin_seq of its last op when the batch held this device's own ops.
struct Ops {
  std::optional<int64_t> pushed_seq;
  std::string to;  // "*" for all devices
  RelayDataTicket ticket;
  bool push() const { return pushed_seq.has_value(); }
  bool operator==(const Ops&) const = default;
};
// Any other message on the Direct lane; `to` as addressed ("*" included).
struct Direct {
  std::string to;
  bool operator==(const Direct&) const = default;
};
// Any other message on the Mail lane.
struct Mail {
  bool operator==(const Mail&) const = default;
};
}  // namespace sent

using Sent = std::variant<sent::Hello, sent::BootReq, sent::BootData, sent::Blob, sent::Ops,
                          sent::Direct, sent::Mail>;

// One envelope awaiting the server's answer.
struct Tracked {
  Sent sent;
  std::optional<std::string> to;  // absent when it went to every device
  bool operator==(const Tracked&) const = default;
};

// Puts one client message on the session's WebSocket. It must not block
// the runtime's task: the session queues the message for its writer (the
// relay windows keep the data in flight to one item, so that queue holds
// control messages and single sends) and gives an error text, the
// session's "发送失败:{}", when the connection can no longer take it.
using RelayWriter = std::function<Status(sync_proto::ClientMsg msg)>;

struct RelaySession {
  // `lan_on`: whether this session advertises and absorbs LAN
  // advertisements (the run loop's reconciliation of the stored ones).
  explicit RelaySession(RelayWriter relay_writer, bool lan_on = false)
      : writer(std::move(relay_writer)) {
    face.lan_on = lan_on;
  }

  RelayWriter writer;
  // The session's LAN advertisement state (ad_deck.h).
  AdFace face;
  // The number of the session's last envelope: the first is 1.
  uint64_t envelope_seq = 0;
  // Envelope number -> what it carried. An entry is made before its Send is
  // written and stays when the write fails; only the server's answer (or
  // the session's end) removes it. The relay answers every Send it read,
  // and the session ends when the server stops reading, so the table is
  // bounded by what one connection can have in flight.
  std::unordered_map<uint64_t, Tracked> sent;
};

}  // namespace quorvel::sync::transport
