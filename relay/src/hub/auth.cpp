// Account creation, authentication, the per-device session rate and
// presence.
#include <algorithm>
#include <exception>

#include "hub/hub_state.h"
#include "hub/signature.h"
#include "sync_proto/capabilities.h"
#include "sync_proto/ids.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::ServerMsg;

constexpr std::string_view kRosterCapability = "device_roster_v1";

void refuse_auth(HubState& s, ConnId id) {
  send_err(s, id, "auth_failed", "The server does not know this device, or its signature does not match.");
}

// A device that reconnects faster than the window allows is refused, so
// that its back-off (which only an authenticated session resets) keeps
// growing. Only sessions that were let in are counted.
bool session_allowed_here(HubState& s, const std::string& device, SteadyTime now) {
  auto& starts = s.session_starts[device];
  while (!starts.empty() && now - starts.front() >= s.settings.session_rate_window) starts.pop_front();
  if (starts.size() >= s.settings.sessions_per_window) return false;
  starts.push_back(now);
  return true;
}

// On a node of several the count is the shared database's, so that a
// device hopping between nodes is counted once.
boost::asio::awaitable<bool> session_allowed(HubState& s, const std::string& device) {
  if (!s.node) co_return session_allowed_here(s, device, std::chrono::steady_clock::now());
  co_return stored_value(co_await on_nodes(s, [&] {
    return s.node->link.nodes.admit_session(device, s.settings.session_rate_window, s.settings.sessions_per_window);
  }));
}

// Where the device comes online: the account's roster and, on a node of
// several, the presence row written under the account's lock, with the
// devices online anywhere. Refused when the device was revoked meanwhile.
boost::asio::awaitable<nodes::Joined> arrive(HubState& s, ConnId id, const std::string& account,
                                             const std::string& device) {
  if (!s.node) {
    nodes::Joined alone;
    alone.roster = stored_value(co_await on_storage(s, [&] { return s.store.roster(account); }));
    co_return alone;
  }
  nodes::NodeId self = self_node(s);
  co_return stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.join(self, id, account, device); }));
}

// A presence row written for a connection that ended before it could go
// online is taken back.
void leave_unused_arrival(HubState& s, ConnId id, const std::string& account, const std::string& device) {
  if (!s.node) return;
  nodes::NodeId self = self_node(s);
  on_nodes_later(s, [&s, self, id, account, device]() -> Status {
    auto left = s.node->link.nodes.leave(self, id, account, device);
    if (!left.ok()) return left.error();
    return {};
  });
}

void refuse_busy_session(HubState& s, ConnId id) {
  send_err(s, id, "busy", "This device has connected too often in the last minute; try again later.");
  s.links.close(id, CloseCode::Normal);
}

// The shape every id and key must have before anything is looked up.
bool well_formed(std::string_view account, std::string_view device) {
  return sync_proto::is_ulid(account) && sync_proto::is_ulid(device);
}

}  // namespace

boost::asio::awaitable<void> on_register_first(HubState& s, ConnId id, ClientMsg::RegisterFirst msg) {
  Conn* conn = find_conn(s, id);
  if (conn->authed) {
    send_err(s, id, "bad_request", "This connection is already signed in.");
    co_return;
  }
  if (!well_formed(msg.account, msg.device) || msg.pubkey.size() != kPublicKeyBytes) {
    send_err(s, id, "bad_request", "The account or device id, or the public key, is malformed.");
    co_return;
  }
  auto payload = sync_proto::register_first_sig_payload(conn->nonce, msg.account, msg.device, msg.pubkey);
  if (!signature_valid(msg.pubkey, payload, msg.sig)) {
    send_err(s, id, "auth_failed", "The signature of the new account does not match its key.");
    co_return;
  }
  bool allowed = co_await session_allowed(s, msg.device);
  if (find_conn(s, id) == nullptr) co_return;
  if (!allowed) {
    refuse_busy_session(s, id);
    co_return;
  }
  store::DeviceRow first{msg.account, msg.device, msg.pubkey, true, wall_ms(), std::nullopt};
  auto outcome = stored_value(co_await on_storage(s, [&] { return s.store.create_account(first); }));
  if (find_conn(s, id) == nullptr) co_return;
  if (outcome == store::Outcome::AccountExists) {
    send_err(s, id, "not_first", "This account exists already.");
    co_return;
  }
  if (outcome == store::Outcome::DeviceIdTaken) {
    send_err(s, id, "device_id_taken", "This device id has been registered before.");
    co_return;
  }
  nodes::Joined arrival = co_await arrive(s, id, msg.account, msg.device);
  conn = find_conn(s, id);
  if (conn == nullptr) {
    leave_unused_arrival(s, id, msg.account, msg.device);
    co_return;
  }
  conn->authed = true;
  conn->account = msg.account;
  conn->device = msg.device;
  conn->pubkey = msg.pubkey;
  conn->roster_cap = sync_proto::has_capability(msg.caps, kRosterCapability);
  go_online(s, id, std::move(arrival.roster), arrival.online);
}

boost::asio::awaitable<void> on_auth(HubState& s, ConnId id, ClientMsg::Auth msg) {
  Conn* conn = find_conn(s, id);
  if (conn->authed) {
    send_err(s, id, "bad_request", "This connection is already signed in.");
    co_return;
  }
  if (!well_formed(msg.account, msg.device)) {
    refuse_auth(s, id);
    co_return;
  }
  auto row = stored_value(co_await on_storage(s, [&] { return s.store.find_device(msg.device); }));
  conn = find_conn(s, id);
  if (conn == nullptr) co_return;
  if (!row || row->account != msg.account || row->revoked_ms || s.revoked.contains(msg.device) ||
      !signature_valid(row->pubkey, sync_proto::auth_sig_payload(conn->nonce, msg.account, msg.device), msg.sig)) {
    refuse_auth(s, id);
    co_return;
  }
  std::vector<uint8_t> pubkey = std::move(row->pubkey);
  bool allowed = co_await session_allowed(s, msg.device);
  if (find_conn(s, id) == nullptr) co_return;
  if (!allowed) {
    refuse_busy_session(s, id);
    co_return;
  }
  nodes::Joined arrival = co_await arrive(s, id, msg.account, msg.device);
  conn = find_conn(s, id);
  // Removed while its roster was read: the removal found no connection to
  // close, so this one must not go online. On a node of several the
  // presence row, written under the account's lock, tells.
  if (conn == nullptr || arrival.refused || s.revoked.contains(msg.device)) {
    if (conn != nullptr) refuse_auth(s, id);
    if (!arrival.refused) leave_unused_arrival(s, id, msg.account, msg.device);
    co_return;
  }
  conn->authed = true;
  conn->account = msg.account;
  conn->device = msg.device;
  conn->pubkey = std::move(pubkey);
  conn->roster_cap = sync_proto::has_capability(msg.caps, kRosterCapability);
  go_online(s, id, std::move(arrival.roster), arrival.online);
}

void announce_peer(HubState& s, const std::string& account, const std::string& device, bool online) {
  auto acc = s.accounts.find(account);
  if (acc == s.accounts.end()) return;
  Frame frame = encode_frame(ServerMsg{ServerMsg::Peer{device, online}});
  for (const auto& [other_device, other] : acc->second.devices) {
    if (other_device != device) s.links.send(other, frame, nullptr);
  }
}

void go_online(HubState& s, ConnId id, store::Roster roster, const std::vector<nodes::Presence>& online) {
  Conn& conn = *find_conn(s, id);
  auto& account = s.accounts[conn.account];
  // A roster read after a change whose handler has not pushed it yet goes
  // to the account's devices here now; one read before a change made
  // meanwhile is older than the one the change left here.
  push_roster(s, conn.account, roster);
  send_msg(s, id, ServerMsg{ServerMsg::Authed{}});

  // A newer session of a device replaces the older one, which may be a
  // connection that died without a close, or a session on another node:
  // the others saw the device online all along, so they hear nothing.
  bool was_online = account.remote.erase(conn.device) > 0;
  if (auto old = account.devices.find(conn.device); old != account.devices.end()) {
    was_online = true;
    ConnId old_id = old->second;
    old->second = id;
    if (Conn* old_conn = find_conn(s, old_id)) old_conn->authed = false;
    s.links.close(old_id, CloseCode::Policy);
  } else {
    account.devices.emplace(conn.device, id);
  }
  const nodes::NodeId self = self_node(s);
  for (const auto& peer : online) {
    if (peer.node != self && peer.device != conn.device && !account.devices.contains(peer.device))
      account.remote[peer.device] = peer.node;
  }
  for (const auto& [device, other] : account.devices) {
    if (other != id) send_msg(s, id, ServerMsg{ServerMsg::Peer{device, true}});
  }
  for (const auto& [device, node] : account.remote) send_msg(s, id, ServerMsg{ServerMsg::Peer{device, true}});
  if (!was_online) announce_peer(s, conn.account, conn.device, true);
  if (conn.roster_cap) send_msg(s, id, roster_msg(account.roster, std::nullopt));
  wake_mail_pump(s, id);
}

namespace {

void forget_account_if_empty(HubState& s, const std::string& account) {
  auto acc = s.accounts.find(account);
  if (acc != s.accounts.end() && acc->second.devices.empty()) s.accounts.erase(acc);
}

// On a node of several, the device has gone offline only when the presence
// row was still this session's: otherwise it went on on another node.
boost::asio::awaitable<void> leave_shared(HubState& s, ConnId id, std::string account, std::string device) {
  nodes::NodeId self = self_node(s);
  bool left = stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.leave(self, id, account, device); }));
  if (!left) co_return;
  auto acc = s.accounts.find(account);
  if (acc == s.accounts.end() || acc->second.devices.contains(device)) co_return;
  acc->second.remote.erase(device);
  announce_peer(s, account, device, false);
}

}  // namespace

void go_offline(HubState& s, Conn& conn) {
  if (!conn.authed) return;
  auto acc = s.accounts.find(conn.account);
  if (acc == s.accounts.end()) return;
  auto dev = acc->second.devices.find(conn.device);
  if (dev == acc->second.devices.end() || dev->second != conn.id) return;
  acc->second.devices.erase(dev);
  if (!s.node) {
    announce_peer(s, conn.account, conn.device, false);
    forget_account_if_empty(s, conn.account);
    return;
  }
  // The account's entry stays while others of its devices are here: their
  // news of the leave comes back from the shared database.
  forget_account_if_empty(s, conn.account);
  boost::asio::co_spawn(s.net, leave_shared(s, conn.id, conn.account, conn.device), [](std::exception_ptr e) {
    log_failure("a device's leave was not recorded", e);
  });
}

}  // namespace quorvel::relay
