// What several relay processes ("nodes") on one PostgreSQL database share
// besides the store: which node each online device is on, pairing slots,
// a per-device count of sessions, and a queue of events from node to node.
// Rows are the truth; a notification on the channel of the node the rows
// are for only wakes it (listener.h), never carries them.
//
// A node holds its devices' connections. What one node does that another
// must hear of (a device coming online, a roster change, a Direct message
// for a device it holds) becomes an Event row for the other node, which
// takes its rows (removing them) and acts on each. Fan-outs that depend on
// who is online are decided here, by the database's presence rows, inside
// the transaction that reads them, so that no node acts on a stale view.
//
// Like store::Store, a record of functions; every function runs one
// transaction of its own and blocks, so the hub calls them from a thread of
// their own, never from the network thread. Only the PostgreSQL backend
// exists: a relay on SQLite is a single node and has no Nodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace quorvel::relay::nodes {

using NodeId = int64_t;
using Millis = std::chrono::milliseconds;

enum class EventKind {
  // `device` of `account` came online (`flag`) or went offline on
  // `from_node`.
  Peer,
  // The roster of `account` changed: read it again.
  Roster,
  // Close the connection `conn` of `device` (removed, or signed in on
  // another node).
  Kick,
  // A Direct message for `device`, from `from_device` (the sender's
  // connection `from_conn`, its ticket `ref`), `to` as sent, `blob`.
  Direct,
  // The answer to the Direct message of ticket `ref` of connection `conn`:
  // `code` empty when it was handed to the recipient's connection, else
  // the Nack code ("busy", "not_online").
  Answer,
  // New mail waits for `device`.
  Mail,
  // The pairing slot `ref` opened by connection `conn` was joined by
  // connection `from_conn` of `from_node`.
  PairJoined,
  // A PairMsg of slot `ref` for connection `conn`, from `from_conn`.
  PairMsg,
  // The slot `ref` has ended for connection `conn`: closed (`flag`) or
  // left (the other side went away).
  PairEnd,
  // An Err {code, blob as the message text} for connection `conn`.
  Err,
};

// One row of the queue. Fields a kind does not name stay empty.
struct Event {
  int64_t id = 0;  // given when stored; rises in the order rows are stored
  NodeId to_node = 0;
  EventKind kind = EventKind::Peer;
  NodeId from_node = 0;
  uint64_t from_conn = 0;
  // Every member has a default, so that an event is written with
  // designated initializers naming only the fields of its kind.
  std::string account{};
  std::string device{};
  std::string from_device{};
  std::string to{};
  uint64_t conn = 0;
  uint64_t ref = 0;
  bool flag = false;
  std::string code{};
  std::vector<uint8_t> blob{};
  friend bool operator==(const Event&, const Event&) = default;
};

// An online device and the node that holds it.
struct Presence {
  std::string device;
  NodeId node = 0;
  friend bool operator==(const Presence&, const Presence&) = default;
};

struct Joined {
  // The device was revoked (or its account is gone) by the time it would
  // have come online: it must not.
  bool refused = false;
  store::Roster roster;
  // The account's other online devices, on every node this one included.
  std::vector<Presence> online;
  // The device itself was online on another node, which has been sent a
  // Kick for that session.
  bool moved = false;
};

// The opening side of a pairing slot.
struct SlotSide {
  NodeId node = 0;
  uint64_t conn = 0;
  friend bool operator==(const SlotSide&, const SlotSide&) = default;
};

// What a claim of a pairing slot came to.
enum class Claim {
  Claimed,
  InUse,       // the number is some live slot's
  DeviceFull,  // the device has as many live slots as it may
};

struct Nodes {
  // A new node row, alive from now; its id is never given out again.
  std::function<Result<NodeId>()> register_node;

  // Marks the node alive now. False when its row is gone: other nodes took
  // it for dead and cleaned up after it.
  std::function<Result<bool>(NodeId self)> beat;

  // Every node other than `self` whose last beat is older than
  // `dead_after` is removed with what it held: its presence rows (Peer
  // offline events to the nodes that hold other devices of those
  // accounts), its pairing slots (PairEnd, left, to the other side's
  // node), and its queued events (an Answer "not_online" for each Direct
  // message). Session counts older than `session_window` go too. Returns
  // how many nodes were removed. Safe when several nodes reap at once.
  std::function<Result<uint64_t>(NodeId self, Millis dead_after, Millis session_window)> reap_dead;

  // Counts a new session of `device` when fewer than `limit` began in the
  // last `window`, across all nodes; false (nothing counted) otherwise.
  std::function<Result<bool>(const std::string& device, Millis window, uint32_t limit)> admit_session;

  // The device comes online on `self` as connection `conn`, under the
  // account's lock: refused when it is revoked; otherwise its presence row
  // is written (a session of it on another node gets a Kick, one on `self`
  // is the caller's to replace), every other node holding a device of the
  // account gets a Peer online event, and the roster and presence are read
  // in the same transaction.
  std::function<Result<Joined>(NodeId self, uint64_t conn, const std::string& account, const std::string& device)> join;

  // The session `conn` of the device on `self` has ended. True when the
  // presence row was still this session's: it is removed and every other
  // node holding a device of the account gets a Peer offline event. False
  // when the device is online elsewhere (or was never joined).
  std::function<Result<bool>(NodeId self, uint64_t conn, const std::string& account, const std::string& device)> leave;

  // Stores the events, in order, and wakes each node they are for once the
  // transaction commits; returns their ids in the same order.
  std::function<Result<std::vector<int64_t>>(std::span<const Event> events)> post;

  // Removes and returns the oldest events queued for `self`, oldest first:
  // at most `max_rows`, and no more than `max_bytes` of blobs, except that
  // the first always goes (alone, when it is larger). The caller takes
  // again while a batch comes back full.
  std::function<Result<std::vector<Event>>(NodeId self, size_t max_rows, size_t max_bytes)> take;

  // Removes those of the events `ids` that their node has not taken yet,
  // and returns the ids removed.
  std::function<Result<std::vector<int64_t>>(std::span<const int64_t> ids)> withdraw;

  // A Roster event for `account` to every node other than `self` that holds
  // one of its devices.
  std::function<Status(NodeId self, const std::string& account)> tell_roster;

  // A Kick event to the node other than `self` that holds `device`, if any.
  std::function<Status(NodeId self, const std::string& device)> kick_device;

  // A Mail event to each node other than `self` that holds one of `devices`.
  std::function<Status(NodeId self, std::span<const std::string> devices)> wake_mail;

  // Claims pairing slot `slot` for connection `conn` of `self`, opened by
  // `device`, alive for `life` by the database's clock: unless the number
  // is in use, or `device` has `device_limit` live slots already on any
  // node. Claims for one device are counted one after another (under a
  // lock of the device's), so that nodes claiming at once keep the limit.
  std::function<Result<Claim>(uint64_t slot, NodeId self, uint64_t conn, const std::string& device,
                              Millis life, uint32_t device_limit)>
      claim_slot;

  // Joins the slot as connection `conn` of `self`: the opener's side when
  // the slot exists, is not joined yet, has not expired and was not opened
  // by this same connection; nothing otherwise (and nothing changes).
  std::function<Result<std::optional<SlotSide>>(uint64_t slot, NodeId self, uint64_t conn)> join_slot;

  // Forgets the slot; an unknown one is passed over.
  std::function<Status(uint64_t slot)> drop_slot;
};

// Connects to the relay database (the store's schema includes the nodes'
// tables) for one thread's use. The server ends the connection's session
// when a transaction of it stays open and idle for `stalled_after` (the
// node froze between two statements): its locks would otherwise keep
// other nodes waiting, and the reapers from taking the frozen node for
// dead. A node's own transactions never wait between their statements;
// it reconnects at its next call.
Result<Nodes> open_postgres_nodes(const std::string& conninfo, Millis stalled_after);

// The statement that sets that limit for a session.
std::string stalled_transaction_limit(Millis stalled_after);

// The channel a node listens on for the wake-ups of its events: the prefix
// and the node's number.
inline constexpr std::string_view kChannelPrefix = "quorvel_relay_node_";
std::string channel_of(NodeId node);

}  // namespace quorvel::relay::nodes
