// Account creation, authentication, the per-device session rate and
// presence.
#include <algorithm>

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
bool session_allowed(HubState& s, const std::string& device, SteadyTime now) {
  auto& starts = s.session_starts[device];
  while (!starts.empty() && now - starts.front() >= s.settings.session_rate_window) starts.pop_front();
  if (starts.size() >= s.settings.sessions_per_window) return false;
  starts.push_back(now);
  return true;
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
  if (!session_allowed(s, msg.device, std::chrono::steady_clock::now())) {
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
  auto roster = stored_value(co_await on_storage(s, [&] { return s.store.roster(msg.account); }));
  conn = find_conn(s, id);
  if (conn == nullptr) co_return;
  conn->authed = true;
  conn->account = msg.account;
  conn->device = msg.device;
  conn->pubkey = msg.pubkey;
  conn->roster_cap = sync_proto::has_capability(msg.caps, kRosterCapability);
  go_online(s, id, std::move(roster));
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
  if (!session_allowed(s, msg.device, std::chrono::steady_clock::now())) {
    refuse_busy_session(s, id);
    co_return;
  }
  auto roster = stored_value(co_await on_storage(s, [&] { return s.store.roster(msg.account); }));
  conn = find_conn(s, id);
  // Removed while its roster was read: the removal found no connection to
  // close, so this one must not go online.
  if (conn == nullptr || s.revoked.contains(msg.device)) {
    if (conn != nullptr) refuse_auth(s, id);
    co_return;
  }
  conn->authed = true;
  conn->account = msg.account;
  conn->device = msg.device;
  conn->pubkey = std::move(row->pubkey);
  conn->roster_cap = sync_proto::has_capability(msg.caps, kRosterCapability);
  go_online(s, id, std::move(roster));
}

void go_online(HubState& s, ConnId id, store::Roster roster) {
  Conn& conn = *find_conn(s, id);
  auto& account = s.accounts[conn.account];
  // A roster read before a change that another device made meanwhile is
  // older than the one the change left here.
  if (roster.revision >= account.roster.revision) account.roster = std::move(roster);
  send_msg(s, id, ServerMsg{ServerMsg::Authed{}});

  // A newer session of a device replaces the older one, which may be a
  // connection that died without a close: the others saw the device online
  // all along, so they hear nothing.
  bool was_online = false;
  if (auto old = account.devices.find(conn.device); old != account.devices.end()) {
    was_online = true;
    ConnId old_id = old->second;
    old->second = id;
    if (Conn* old_conn = find_conn(s, old_id)) old_conn->authed = false;
    s.links.close(old_id, CloseCode::Policy);
  } else {
    account.devices.emplace(conn.device, id);
  }
  Frame online = encode_frame(ServerMsg{ServerMsg::Peer{conn.device, true}});
  for (const auto& [device, other] : account.devices) {
    if (other == id) continue;
    send_msg(s, id, ServerMsg{ServerMsg::Peer{device, true}});
    if (!was_online) s.links.send(other, online, nullptr);
  }
  if (conn.roster_cap) send_msg(s, id, roster_msg(account.roster, std::nullopt));
  wake_mail_pump(s, id);
}

void go_offline(HubState& s, Conn& conn) {
  if (!conn.authed) return;
  auto acc = s.accounts.find(conn.account);
  if (acc == s.accounts.end()) return;
  auto dev = acc->second.devices.find(conn.device);
  if (dev == acc->second.devices.end() || dev->second != conn.id) return;
  acc->second.devices.erase(dev);
  Frame offline = encode_frame(ServerMsg{ServerMsg::Peer{conn.device, false}});
  for (const auto& [device, other] : acc->second.devices) s.links.send(other, offline, nullptr);
  if (acc->second.devices.empty()) s.accounts.erase(acc);
}

}  // namespace quorvel::relay
