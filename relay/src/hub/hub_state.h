// The hub's state and the helpers that every part of it shares. Only the
// hub's own sources include this; everything here lives on the network
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/links.h"
#include "hub/node_setup.h"
#include "settings.h"
#include "store/store.h"
#include "sync_proto/client_msg.h"
#include "sync_proto/server_msg.h"

namespace quorvel::relay {

using SteadyTime = std::chrono::steady_clock::time_point;

// A Mail Send read from a connection and waiting for its store, with the
// recipients it had when it arrived.
struct WaitingMail {
  uint64_t n = 0;
  std::string account;
  std::string from;
  std::string to;
  std::vector<std::string> devices;
  std::vector<uint8_t> blob;
};

// The Mail Sends of one connection that wait for their store, oldest first
// (relaying.cpp): they are stored one after another while the connection's
// later messages are read, so that a Direct Send never waits behind a
// round of mailbox writes. Shared by the connection and its store loop,
// which may outlive it by the store in progress.
struct MailIntake {
  explicit MailIntake(const boost::asio::any_io_executor& ex) : room(ex, SteadyTime::max()) {}
  std::deque<WaitingMail> waiting;
  size_t bytes = 0;      // of the waiting blobs
  bool storing = false;  // the store loop runs
  bool ended = false;    // the connection ended or was shut out: what waits is dropped
  // Never expires; cancelled whenever the loop takes a mail, which wakes
  // the connection's reader when it waits for room.
  boost::asio::steady_timer room;
};

struct Conn {
  ConnId id = 0;
  std::vector<uint8_t> nonce;  // of this connection's Challenge
  SteadyTime opened;
  SteadyTime last_heard;
  std::string source;  // the network layer's key of its source address

  // Pairing without signing in: PairJoins refused so far, and whether one
  // has joined a slot (a connection joins one in its life).
  uint32_t join_failures = 0;
  bool joined = false;

  // Set once Auth or RegisterFirst succeeded.
  bool authed = false;
  std::string account;
  std::string device;
  std::vector<uint8_t> pubkey;
  bool roster_cap = false;  // the device announced "device_roster_v1"

  // Mail goes out of the mailbox in id order: `mail_cursor` is the last id
  // queued; `pump_busy` while the pump reads or deletes,
  // `pump_again` when new mail came during a read.
  int64_t mail_cursor = 0;
  bool pump_busy = false;
  int mail_batches_queued = 0;  // queued and not yet written in full
  bool pump_again = false;
  std::vector<int64_t> written;    // written to the socket, not yet shown read
  std::vector<int64_t> delivered;  // shown read by the device, still to delete

  std::set<uint64_t> slots;  // pairing slots it opened or joined

  // Made with its first Mail Send.
  std::shared_ptr<MailIntake> mail_intake;
};

// One side of a pairing slot: a connection of this node or of another.
struct Side {
  nodes::NodeId node = 0;
  ConnId conn = 0;
  friend bool operator==(const Side&, const Side&) = default;
};

// A slot with at least one side on this node. On a node of several, the
// slot's row in the shared database settles who joins it; a slot whose
// opener is on another node is expired by that node, which tells this one.
struct Slot {
  uint64_t number = 0;
  Side opener;
  std::string opener_device;  // when the opener is on this node
  std::optional<Side> joiner;
  SteadyTime expires;
  bool registered = false;  // its one RegisterDevice has been made
};

// The roster of an account that has a device online here, kept in step
// with the store by this hub's own writes and, on a node of several, by
// the Roster events of the others.
struct OnlineAccount {
  store::Roster roster;
  std::map<std::string, ConnId> devices;  // online device -> its connection
  // Devices of the account online on other nodes, as their Peer events
  // told (empty on a single node).
  std::map<std::string, nodes::NodeId> remote;
};

// Refused PairJoins from one source address in the window that began at
// `since`.
struct JoinFailures {
  SteadyTime since;
  uint32_t count = 0;
};

// A Direct Send with recipients on other nodes, waiting for their answers:
// the Ack or Nack goes out once every row is answered or withdrawn, or at
// `give_up`.
struct PendingDirect {
  ConnId conn = 0;
  uint64_t n = 0;
  int outstanding = 0;          // rows neither answered nor withdrawn
  bool delivered = false;       // some recipient got it (local ones included)
  bool busy = false;            // some recipient's queue was full
  std::vector<int64_t> rows;    // stored rows not known to be taken
  SteadyTime take_by;           // rows still there then are withdrawn
  SteadyTime give_up;
  bool withdrawn = false;
};

// What a node of several keeps besides the single node's state.
struct NodeState {
  explicit NodeState(NodeSetup setup) : link(std::move(setup)) {}
  ~NodeState() {
    if (wake) wake->release();
  }
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;
  NodeSetup link;
  // Events waiting to be stored (one flush at a time keeps their order).
  std::vector<nodes::Event> outbox;
  size_t outbox_bytes = 0;
  bool flushing = false;
  bool taking = false;
  bool take_again = false;
  bool listener_broken = false;
  bool reopening = false;
  bool beating = false;
  // Waits on the listener's socket (which the listener owns: released,
  // never closed, when it goes).
  std::unique_ptr<boost::asio::posix::stream_descriptor> wake;
  std::unordered_map<uint64_t, PendingDirect> pending;  // by ticket
  uint64_t next_ticket = 1;
  SteadyTime last_beat;
};

struct HubState {
  HubState(boost::asio::any_io_executor net_ex, boost::asio::thread_pool& pool, store::Store s,
           Settings set, Links l, std::optional<NodeSetup> node_setup)
      : net(std::move(net_ex)), storage(pool), store(std::move(s)), settings(set),
        links(std::move(l)), sweep_timer(net) {
    if (node_setup) node.emplace(std::move(*node_setup));
  }

  boost::asio::any_io_executor net;
  boost::asio::thread_pool& storage;
  store::Store store;
  Settings settings;
  Links links;

  std::unordered_map<ConnId, Conn> conns;
  std::unordered_map<std::string, OnlineAccount> accounts;  // accounts with a device online
  std::unordered_map<std::string, std::deque<SteadyTime>> session_starts;  // per device
  std::unordered_set<std::string> revoked;  // removed while this process runs
  std::unordered_map<uint64_t, Slot> slots;
  // Slots open on this node by device (the opener's side); on a node of
  // several the shared database counts them across nodes instead.
  std::unordered_map<std::string, uint32_t> open_slots;
  // By source address, at most pair_join_addresses of them; windows that
  // have ended are forgotten by the sweep.
  std::unordered_map<std::string, JoinFailures> join_failures;

  // Present when this relay is one node of several on PostgreSQL.
  std::optional<NodeState> node;

  boost::asio::steady_timer sweep_timer;
  SteadyTime last_purge;
  bool stopped = false;
};

// This node's id; 0 on a single node (no other node exists).
inline nodes::NodeId self_node(const HubState& s) { return s.node ? s.node->link.self : 0; }

// The connection, or nullptr once it has ended. Never keep the pointer
// across a co_await: the map may change meanwhile.
Conn* find_conn(HubState& s, ConnId id);
// The connection of an online device, or nullptr.
Conn* online_conn(HubState& s, const std::string& account, const std::string& device);

Frame encode_frame(const sync_proto::ServerMsg& msg);
// Room in the connection's queue for a relayed message of `frame`'s size:
// a Send or PairMsg to it that would take the last eighth of queue_bytes
// is refused "busy", so that its answers and news still fit below the
// limit at which the connection is closed.
bool has_room_for(const HubState& s, ConnId id, const Frame& frame);
void send_msg(HubState& s, ConnId id, const sync_proto::ServerMsg& msg);
void send_err(HubState& s, ConnId id, std::string code, std::string msg);
// The answers to the Send numbered `n`.
void ack(HubState& s, ConnId id, uint64_t n);
void nack(HubState& s, ConnId id, uint64_t n, std::string code);

int64_t wall_ms();

// Writes "quorvel-relay: WHAT: the exception's text" to stderr for the
// exception a detached coroutine ended with; nothing when it ended well.
void log_failure(const char* what, std::exception_ptr e);

// The value of a storage call; a failure of the database becomes an
// exception, which ends the one request with "server_error" (Hub::on_message).
template <class T>
T stored_value(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().message);
  return std::move(result).value();
}
inline void stored_value(Status status) {
  if (!status.ok()) throw std::runtime_error(status.error().message);
}

// Runs `work` on the storage thread and resumes on the network thread with
// its result. Exceptions of `work` come back as exceptions.
//
// `work` must capture by reference only (named locals of the calling
// coroutine, copied off the network thread's state before the call): g++ 12
// destroys a temporary that lives across a co_await twice, which is
// harmless only for a lambda without owning captures. Never capture a
// pointer into the hub's maps: the network thread changes them meanwhile.
template <class Work>
auto on_pool(boost::asio::thread_pool& pool, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using R = std::invoke_result_t<Work&>;
  static_assert(std::is_trivially_destructible_v<Work>, "capture by reference only (see above)");
  // co_spawn hands a default-made value to the completion on failure, so
  // results without a default go through an optional.
  std::optional<R> out = co_await boost::asio::co_spawn(
      pool,
      [w = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(w());
      },
      boost::asio::use_awaitable);
  co_return std::move(*out);
}

template <class Work>
auto on_storage(HubState& s, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  return on_pool(s.storage, std::move(work));
}

// The same for the shared database's node functions, on their own thread
// (only on a node of several).
template <class Work>
auto on_nodes(HubState& s, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  return on_pool(*s.node->link.pool, std::move(work));
}

// The handlers, one per client message kind (auth.cpp, relaying.cpp,
// roster_admin.cpp, pairing.cpp).
boost::asio::awaitable<void> on_register_first(HubState& s, ConnId id, sync_proto::ClientMsg::RegisterFirst msg);
boost::asio::awaitable<void> on_auth(HubState& s, ConnId id, sync_proto::ClientMsg::Auth msg);
boost::asio::awaitable<void> on_send(HubState& s, ConnId id, sync_proto::ClientMsg::Send msg);
boost::asio::awaitable<void> on_register_device(HubState& s, ConnId id,
                                                sync_proto::ClientMsg::RegisterDevice msg);
boost::asio::awaitable<void> on_device_admin(HubState& s, ConnId id, sync_proto::ClientMsg::DeviceAdmin msg);
void on_roster_req(HubState& s, ConnId id, const sync_proto::ClientMsg::RosterReq& msg);
boost::asio::awaitable<void> on_pair_open(HubState& s, ConnId id);
boost::asio::awaitable<void> on_pair_join(HubState& s, ConnId id, sync_proto::ClientMsg::PairJoin msg);
void on_pair_msg(HubState& s, ConnId id, sync_proto::ClientMsg::PairMsg msg);
void on_pair_close(HubState& s, ConnId id, const sync_proto::ClientMsg::PairClose& msg);

// Presence (auth.cpp): the device of `id` goes online after a successful
// Auth or RegisterFirst, with the account's roster as stored and, on a node
// of several, the account's devices online anywhere; and offline when its
// connection ends.
void go_online(HubState& s, ConnId id, store::Roster roster, const std::vector<nodes::Presence>& online);
void go_offline(HubState& s, Conn& conn);
// A signed-in device that may no longer be (removed, or signed in anew
// elsewhere) goes offline and is closed with 1008.
void shut_out(HubState& s, Conn& conn);
// Tells the account's devices on this node that `device` came or went.
void announce_peer(HubState& s, const std::string& account, const std::string& device, bool online);

// Rosters (roster_admin.cpp): a roster newer than the cached one replaces
// it and goes to every online device of the account that reads rosters.
void push_roster(HubState& s, const std::string& account, const store::Roster& roster);
sync_proto::ServerMsg roster_msg(const store::Roster& roster, std::optional<uint64_t> request);

// Mailboxes (mail_pump.cpp): sends the device's waiting mail, in order, a
// batch at a time; called when it comes online and after each stored mail.
void wake_mail_pump(HubState& s, ConnId id);
// Forgets, on the storage thread, the mail the device has shown it read;
// what was only written stays for the next connection.
void forget_delivered(HubState& s, Conn& conn);

// Pairing (pairing.cpp): the slots of a connection that ended, and those
// whose time ran out.
void drop_slots_of(HubState& s, Conn& conn);
void expire_slots(HubState& s, SteadyTime now);
// A joined slot of the connection that has not been used to register a
// device yet, or nullptr.
Slot* joined_slot_of(HubState& s, ConnId id);
// A PairJoined, PairMsg or PairEnd event from another node.
void on_pair_event(HubState& s, nodes::Event event);

// The sweep (sweep.cpp).
void schedule_sweep(HubState& s);

// Between nodes (node_queue.cpp, node_events.cpp). Only on a node of
// several.
//
// Queues an event for another node; the outbox is stored in order, one
// flush at a time.
void post_event(HubState& s, nodes::Event event);
// Room in the outbox for `bytes` more (a Send past it is "busy").
bool outbox_has_room(const HubState& s, size_t bytes);
// Runs `work` (a blocking call of the node functions, owning what it
// needs) on the nodes' thread without waiting for it; a failure is logged.
void on_nodes_later(HubState& s, std::function<Status()> work);
// Takes and handles the events queued for this node.
void take_events(HubState& s);
// Starts waiting for the listener's wake-ups.
void listen_for_events(HubState& s);
// Beats, reaps dead nodes, withdraws and settles Direct messages past
// their time, and takes the queue in case a wake-up was lost.
void sweep_nodes(HubState& s, SteadyTime now);
// Handles one event taken from the queue.
void on_event(HubState& s, nodes::Event event);
// A new Direct Send waiting on other nodes: its ticket.
uint64_t open_pending(HubState& s, ConnId conn, uint64_t n, bool delivered_here, int rows);
// Settles the pending Send when nothing more is to come.
void settle_if_done(HubState& s, uint64_t ticket);

}  // namespace quorvel::relay
