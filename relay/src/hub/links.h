// What the hub may do to the connections that the network layer holds. The
// network layer fills a Links when it starts and the hub calls it from the
// network thread only; a call for a connection that is gone does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel::relay {

// Numbers the connections of one run, from 1; never reused.
using ConnId = uint64_t;

// One encoded binary message, shared between the queues of every
// connection it goes to ("*" fan-out writes the same bytes to several).
using Frame = std::shared_ptr<const std::vector<uint8_t>>;

// The close codes the hub asks for (RFC 6455).
enum class CloseCode : uint16_t {
  Normal = 1000,
  GoingAway = 1001,  // the server stops, or the connection was idle too long
  Policy = 1008,     // the device was removed, or a newer session replaced it
};

struct Links {
  // Queues `frame` as one binary message behind whatever waits for the
  // connection. `on_written`, when given, runs on the network thread once
  // the message has been handed to the socket, and never when the
  // connection ends first. False when the connection is gone or closing,
  // and when the message would take the queue past queue_bytes: the
  // connection is then closed (Policy) and its queue dropped.
  std::function<bool(ConnId, Frame, std::function<void()> on_written)> send;
  // Runs `done` on the network thread once the peer has shown that it read
  // every message whose write had finished when this was called: the
  // server writes a WebSocket ping behind them, and the peer's WebSocket
  // layer answers with its pong only once it has read what came before.
  // The peer's kernel having taken the bytes is not enough: a peer that
  // ends (or is cut off) with bytes unread in its socket loses them. Never
  // runs when the connection ends first.
  std::function<void(ConnId, std::function<void()> done)> after_read;
  // Bytes queued for the connection and not yet written, each message
  // with the cost of its entry, as queue_bytes counts them (0 when gone).
  std::function<size_t(ConnId)> queued_bytes;
  // Writes what is queued, then closes with `code`; the hub hears
  // on_closed afterwards like for any other end.
  std::function<void(ConnId, CloseCode)> close;
};

}  // namespace quorvel::relay
