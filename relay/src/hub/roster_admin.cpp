// Rosters, the registration of a paired device and device administration.
// Each change of the roster is decided by the store in one transaction and
// then pushed, as a Roster without `request`, to every online device of the
// account that reads rosters.
#include "hub/hub_state.h"
#include "hub/signature.h"
#include "sync_proto/ids.h"
#include "sync_proto/signed_payloads.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::DeviceAction;
using sync_proto::ServerMsg;

// On a node of several, the account's other nodes read the new roster
// too, and a removed device is closed wherever it is online. Sent after the
// change's commit, from the shared presence, so a node whose device came
// online meanwhile either read the new roster itself or is told.
void tell_other_nodes(HubState& s, const std::string& account, std::optional<std::string> removed) {
  if (!s.node) return;
  nodes::NodeId self = self_node(s);
  on_nodes_later(s, [&s, self, account, removed = std::move(removed)]() -> Status {
    QV_TRY(s.node->link.nodes.tell_roster(self, account));
    if (removed) QV_TRY(s.node->link.nodes.kick_device(self, *removed));
    return {};
  });
}

}  // namespace

ServerMsg roster_msg(const store::Roster& roster, std::optional<uint64_t> request) {
  return ServerMsg{ServerMsg::Roster{request, roster.revision, roster.devices}};
}

void push_roster(HubState& s, const std::string& account, const store::Roster& roster) {
  auto acc = s.accounts.find(account);
  // A roster is pushed once, by whoever read it first here (the change's
  // own handler, a device signing in, a change heard of from another node),
  // and never goes back: changes made on other nodes may be heard of before
  // an older one made here.
  if (acc == s.accounts.end() || roster.revision <= acc->second.roster.revision) return;
  acc->second.roster = roster;
  Frame frame = encode_frame(roster_msg(roster, std::nullopt));
  for (const auto& [device, id] : acc->second.devices) {
    Conn* conn = find_conn(s, id);
    if (conn != nullptr && conn->roster_cap) s.links.send(id, frame, nullptr);
  }
}

void on_roster_req(HubState& s, ConnId id, const ClientMsg::RosterReq& msg) {
  Conn* conn = find_conn(s, id);
  if (!conn->authed) {
    send_msg(s, id, ServerMsg{ServerMsg::RosterNack{msg.n, "auth_required"}});
    return;
  }
  send_msg(s, id, roster_msg(s.accounts.at(conn->account).roster, msg.n));
}

boost::asio::awaitable<void> on_register_device(HubState& s, ConnId id, ClientMsg::RegisterDevice msg) {
  Conn* conn = find_conn(s, id);
  if (!conn->authed) {
    send_err(s, id, "auth_required", "Sign in before registering a device.");
    co_return;
  }
  if (msg.account != conn->account) {
    send_err(s, id, "bad_request",
             "A device is registered only into the account of the device that opened the pairing.");
    co_return;
  }
  if (!sync_proto::is_ulid(msg.new_device) || msg.new_pubkey.size() != kPublicKeyBytes) {
    send_err(s, id, "bad_request", "The new device id or its public key is malformed.");
    co_return;
  }
  if (joined_slot_of(s, id) == nullptr) {
    send_err(s, id, "bad_slot", "A device is registered only through a pairing that it has joined.");
    co_return;
  }
  auto payload = sync_proto::register_device_sig_payload(msg.account, msg.new_device, msg.new_pubkey);
  if (!signature_valid(conn->pubkey, payload, msg.sig_by_old)) {
    send_err(s, id, "auth_failed", "The registration is not signed by this device's key.");
    co_return;
  }
  store::DeviceRow row{msg.account, msg.new_device, msg.new_pubkey, false, wall_ms(), std::nullopt};
  const std::string opener = conn->device;
  auto change = stored_value(
      co_await on_storage(s, [&] { return s.store.register_device(row, opener, s.settings.seat_limit); }));
  if (change.outcome == store::Outcome::Ok) {
    push_roster(s, msg.account, change.roster);
    tell_other_nodes(s, msg.account, std::nullopt);
  }
  if (find_conn(s, id) == nullptr) co_return;
  switch (change.outcome) {
    case store::Outcome::Ok:
      if (Slot* slot = joined_slot_of(s, id)) slot->registered = true;
      send_msg(s, id, ServerMsg{ServerMsg::Registered{msg.new_device}});
      break;
    case store::Outcome::DeviceIdTaken:
      send_err(s, id, "device_id_taken", "This device id has been registered before.");
      break;
    case store::Outcome::SeatLimit:
      send_err(s, id, "seat_limit", "The account has no free seat for another device.");
      break;
    case store::Outcome::OpenerGone:
      send_err(s, id, "auth_failed", "This device has been removed from the account, so it can register no device.");
      break;
    default:
      send_err(s, id, "bad_request", "The device could not be registered.");
      break;
  }
}

boost::asio::awaitable<void> on_device_admin(HubState& s, ConnId id, ClientMsg::DeviceAdmin msg) {
  Conn* conn = find_conn(s, id);
  if (!conn->authed) {
    send_err(s, id, "auth_required", "Sign in before administering devices.");
    co_return;
  }
  if (msg.account != conn->account) {
    send_err(s, id, "bad_request", "Devices of another account cannot be administered.");
    co_return;
  }
  auto payload = sync_proto::device_admin_sig_payload(conn->nonce, msg.account, conn->device, msg.target, msg.action);
  if (!signature_valid(conn->pubkey, payload, msg.sig)) {
    send_err(s, id, "auth_failed", "The request is not signed by this device over this connection's challenge.");
    co_return;
  }
  // The right is decided by the store, in the transaction that writes the
  // change: this node's copy of the roster may be behind a demotion or a
  // removal that another request (here or on another node) has committed.
  int64_t now = wall_ms();
  const std::string by = conn->device;
  auto change = stored_value(co_await on_storage(
      s, [&] { return s.store.admin_device(msg.account, by, msg.target, msg.action, now); }));
  if (change.outcome == store::Outcome::Ok) {
    if (msg.action == DeviceAction::Remove) s.revoked.insert(msg.target);
    // Told from what the store decided, not from this node's copy of the
    // roster, which a device signing in meanwhile may have brought up to
    // date already. A change that changed nothing has the copy's revision
    // and is pushed to no device.
    push_roster(s, msg.account, change.roster);
    tell_other_nodes(s, msg.account,
                     msg.action == DeviceAction::Remove ? std::optional<std::string>(msg.target) : std::nullopt);
  }
  if (find_conn(s, id) != nullptr) {
    switch (change.outcome) {
      case store::Outcome::Ok:
        send_msg(s, id, ServerMsg{ServerMsg::DeviceAdminOk{msg.target, msg.action}});
        break;
      case store::Outcome::NotAdmin:
        send_err(s, id, "not_admin", "Only an admin device can administer the account's devices.");
        break;
      case store::Outcome::NoSuchDevice:
        send_err(s, id, "unknown_device", "The account has no such device.");
        break;
      case store::Outcome::LastAdmin:
        send_err(s, id, "bad_request", "The account's last admin can be neither removed nor demoted.");
        break;
      default:
        send_err(s, id, "bad_request", "The request could not be carried out.");
        break;
    }
  }
  // A removed device is disconnected at once (after its Ok, when it
  // removed itself: close writes what is queued first).
  if (change.outcome == store::Outcome::Ok && msg.action == DeviceAction::Remove) {
    if (Conn* target = online_conn(s, msg.account, msg.target)) shut_out(s, *target);
  }
}

}  // namespace quorvel::relay
