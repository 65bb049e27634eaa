// The hub's entry points: connections opening and ending, and the reading
// and dispatch of every client message.
#include "hub/hub.h"

#include <sodium.h>

#include <cstdio>
#include <exception>

#include "hub/hub_state.h"
#include "sync_proto/decode_client.h"
#include "sync_proto/encode_server.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

// Length of the random nonce that on_open draws afresh for each connection and sends in its
// Challenge.
constexpr size_t kNonceBytes = 32;

// Joins several lambdas into one callable, so that std::visit picks the branch by ordinary
// overload resolution on the message kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The kinds whose handlers wait for the store are awaited here; the others
// are answered at once.
boost::asio::awaitable<void> dispatch(HubState& s, ConnId id, ClientMsg msg) {
  // The awaited kinds are tested one by one because a lambda given to std::visit could not
  // co_await on behalf of this coroutine. The handlers take their message by value, so it is moved
  // into them and stays alive while they are suspended.
  if (auto* m = std::get_if<ClientMsg::RegisterFirst>(&msg.kind)) {
    co_await on_register_first(s, id, std::move(*m));
    co_return;
  }
  if (auto* m = std::get_if<ClientMsg::Auth>(&msg.kind)) {
    co_await on_auth(s, id, std::move(*m));
    co_return;
  }
  if (auto* m = std::get_if<ClientMsg::Send>(&msg.kind)) {
    co_await on_send(s, id, std::move(*m));
    co_return;
  }
  if (auto* m = std::get_if<ClientMsg::RegisterDevice>(&msg.kind)) {
    co_await on_register_device(s, id, std::move(*m));
    co_return;
  }
  if (auto* m = std::get_if<ClientMsg::DeviceAdmin>(&msg.kind)) {
    co_await on_device_admin(s, id, std::move(*m));
    co_return;
  }
  if (std::holds_alternative<ClientMsg::PairOpen>(msg.kind)) {
    co_await on_pair_open(s, id);
    co_return;
  }
  if (auto* m = std::get_if<ClientMsg::PairJoin>(&msg.kind)) {
    co_await on_pair_join(s, id, std::move(*m));
    co_return;
  }
  // An exact lambda wins over the generic one at the end, which accepts every other kind and
  // answers nothing. A new kind without a branch of its own therefore compiles and is silently
  // dropped.
  std::visit(Overloaded{
                 [&](ClientMsg::SeatLease&) {
                   send_err(s, id, "unsupported", "This server does not lease seats.");
                 },
                 [&](ClientMsg::RosterReq& m) { on_roster_req(s, id, m); },
                 [&](ClientMsg::PairMsg& m) { on_pair_msg(s, id, std::move(m)); },
                 [&](ClientMsg::PairClose& m) { on_pair_close(s, id, m); },
                 [&](ClientMsg::Ping&) { send_msg(s, id, ServerMsg{ServerMsg::Pong{}}); },
                 [&](auto&) {},
             },
             msg.kind);
}

}  // namespace

Conn* find_conn(HubState& s, ConnId id) {
  auto it = s.conns.find(id);
  return it == s.conns.end() ? nullptr : &it->second;
}

// Looks only at devices connected to this node; one listed in the account's `remote` map gives
// nullptr here.
Conn* online_conn(HubState& s, const std::string& account, const std::string& device) {
  auto acc = s.accounts.find(account);
  if (acc == s.accounts.end()) return nullptr;
  auto dev = acc->second.devices.find(device);
  return dev == acc->second.devices.end() ? nullptr : find_conn(s, dev->second);
}

Frame encode_frame(const ServerMsg& msg) {
  return std::make_shared<const std::vector<uint8_t>>(sync_proto::encode_server(msg));
}

bool has_room_for(const HubState& s, ConnId id, const Frame& frame) {
  // With queue_bytes at 1000 the limit is 875: when 800 bytes are queued, a frame of 75 still fits
  // and one of 76 does not.
  const size_t limit = s.settings.queue_bytes - s.settings.queue_bytes / 8;
  return s.links.queued_bytes(id) + frame->size() <= limit;
}

// Queues without asking has_room_for, so code that relays a message from another device must check
// the room first.
void send_msg(HubState& s, ConnId id, const ServerMsg& msg) { s.links.send(id, encode_frame(msg), nullptr); }

void send_err(HubState& s, ConnId id, std::string code, std::string msg) {
  send_msg(s, id, ServerMsg{ServerMsg::Err{std::move(code), std::move(msg)}});
}

void ack(HubState& s, ConnId id, uint64_t n) { send_msg(s, id, ServerMsg{ServerMsg::Ack{n}}); }

void nack(HubState& s, ConnId id, uint64_t n, std::string code) {
  send_msg(s, id, ServerMsg{ServerMsg::Nack{n, std::move(code)}});
}

// The entry stays in `conns` until on_closed, which calls go_offline for it again, so going
// offline must tolerate a second call.
void shut_out(HubState& s, Conn& conn) {
  go_offline(s, conn);
  conn.authed = false;
  s.links.close(conn.id, CloseCode::Policy);
}

void log_failure(const char* what, std::exception_ptr e) {
  // A null pointer means the coroutine ended without an exception.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    std::fprintf(stderr, "quorvel-relay: %s: %s\n", what, err.what());
  }
}

// Wall-clock time can jump when the system clock is set, so the time points kept in the hub's
// state use steady_clock instead.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Hub::Hub(boost::asio::any_io_executor net, boost::asio::thread_pool& storage, store::Store store,
         Settings settings, Links links, std::optional<NodeSetup> node)
    : state_(std::make_unique<HubState>(std::move(net), storage, std::move(store), settings,
                                        std::move(links), std::move(node))) {}

// Defined here because the unique_ptr needs the complete HubState to destroy it, and hub.h only
// declares that type.
Hub::~Hub() = default;

void Hub::start() {
  state_->last_purge = std::chrono::steady_clock::now();
  if (state_->node) {
    state_->node->last_beat = state_->last_purge;
    listen_for_events(*state_);
    // Events may have been queued before the wait on the listener began, so the queue is read once
    // without a wake-up.
    take_events(*state_);
  }
  schedule_sweep(*state_);
}

void Hub::on_open(ConnId id, std::string source) {
  HubState& s = *state_;
  Conn conn;
  conn.id = id;
  conn.nonce.resize(kNonceBytes);
  randombytes_buf(conn.nonce.data(), conn.nonce.size());
  conn.opened = std::chrono::steady_clock::now();
  conn.last_heard = conn.opened;
  conn.source = std::move(source);
  // Built before `conn` is moved into the map, since its nonce is gone from the local afterwards.
  auto challenge = ServerMsg{ServerMsg::Challenge{conn.nonce}};
  // emplace keeps an entry that already exists, so an id must not come back before on_closed has
  // removed it; otherwise the nonce sent would differ from the one stored.
  s.conns.emplace(id, std::move(conn));
  // stop() closes only the connections it finds in the map, so one that opens later is closed
  // here, without a Challenge.
  if (s.stopped) {
    s.links.close(id, CloseCode::GoingAway);
    return;
  }
  send_msg(s, id, challenge);
}

boost::asio::awaitable<void> Hub::on_message(ConnId id, std::vector<uint8_t> bytes) {
  HubState& s = *state_;
  Conn* conn = find_conn(s, id);
  if (conn == nullptr) co_return;
  // Set before decoding, so even an unreadable message counts as a sign of life.
  conn->last_heard = std::chrono::steady_clock::now();
  auto read = sync_proto::decode_client(bytes);
  bytes = {};
  auto* msg = std::get_if<ClientMsg>(&read);
  // An unreadable message costs the sender an error but not the connection.
  if (msg == nullptr) {
    send_err(s, id, "bad_request", "The server could not read this message.");
    co_return;
  }
  try {
    co_await dispatch(s, id, std::move(*msg));
  } catch (const std::exception& e) {
    // A failure of the database (or a bug) ends this request, not the
    // server: the device hears that the server failed and may retry.
    std::fprintf(stderr, "quorvel-relay: a request failed: %s\n", e.what());
    // The connection may have ended while the handler was suspended, so it is looked up anew;
    // `conn` from above may dangle by now.
    if (find_conn(s, id) != nullptr) send_err(s, id, "server_error", "The server failed to handle this request.");
  }
}

void Hub::on_closed(ConnId id) {
  HubState& s = *state_;
  Conn* conn = find_conn(s, id);
  if (conn == nullptr) return;
  drop_slots_of(s, *conn);
  forget_delivered(s, *conn);
  go_offline(s, *conn);
  // Erased last, because the helpers above work on a reference into this map. A repeated call
  // finds no entry and returns.
  s.conns.erase(id);
}

void Hub::stop() {
  HubState& s = *state_;
  // Set before anything is closed, so that on_open turns away later connections.
  s.stopped = true;
  s.sweep_timer.cancel();
  if (s.node && s.node->wake) {
    boost::system::error_code ignored;
    // The overload with an error code keeps a failed cancel from throwing and leaving the
    // connections open.
    s.node->wake->cancel(ignored);
  }
  // The ids are copied first, so the loop that closes holds no iterator into `conns` should an
  // entry be erased meanwhile. The entries themselves are left for on_closed to remove.
  std::vector<ConnId> ids;
  ids.reserve(s.conns.size());
  for (auto& [id, conn] : s.conns) ids.push_back(id);
  for (ConnId id : ids) s.links.close(id, CloseCode::GoingAway);
}

}  // namespace quorvel::relay
