// Send: a sealed message for one device of the account or for all the
// others ("*"), on the Direct lane (only to devices online now) or the Mail
// lane (kept in each recipient's mailbox until the recipient has shown it
// read it, mail_pump.cpp; a recipient of "*" whose mailbox is full misses
// it). Every Send gets exactly one Ack or Nack with its n, and never an Ack
// for something that was not passed on or stored.
#include <algorithm>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

constexpr std::string_view kEveryOtherDevice = "*";

// The live devices that `to` names, the sender left out of "*"; empty
// with `known` false when `to` is no live device of the account.
struct Recipients {
  bool known = true;
  std::vector<std::string> devices;
};

Recipients recipients_of(const OnlineAccount& account, const std::string& self, const std::string& to) {
  Recipients out;
  const auto& roster = account.roster.devices;
  if (to == kEveryOtherDevice) {
    for (const auto& entry : roster)
      if (entry.device != self) out.devices.push_back(entry.device);
    return out;
  }
  bool live = std::any_of(roster.begin(), roster.end(), [&](const auto& e) { return e.device == to; });
  if (live) out.devices.push_back(to);
  else out.known = false;
  return out;
}

// On a node of several, recipients on other nodes get the message as an
// event row; their nodes answer, and the Ack or Nack goes out once all have
// (node_queue.cpp). Every recipient on this node is checked for room
// first: one whose queue is full makes the whole Send busy, so the sender
// can retry it without anyone here getting it twice.
void send_direct(HubState& s, ConnId id, const Conn& sender, const OnlineAccount& account,
                 const Recipients& recipients, ClientMsg::Send& msg) {
  std::vector<ConnId> targets;
  std::vector<std::pair<std::string, nodes::NodeId>> remote;
  for (const auto& device : recipients.devices) {
    auto online = account.devices.find(device);
    if (online != account.devices.end()) {
      if (online->second != id) targets.push_back(online->second);
    } else if (auto elsewhere = account.remote.find(device); elsewhere != account.remote.end()) {
      remote.emplace_back(device, elsewhere->second);
    }
  }
  if (targets.empty() && remote.empty()) {
    nack(s, id, msg.n, "not_online");
    return;
  }
  // The frame is made only for recipients here; the blob is copied only
  // when rows for other nodes need it too, and the last row takes it.
  Frame frame;
  if (!targets.empty()) {
    frame = encode_frame(ServerMsg{ServerMsg::Deliver{
        sender.device, msg.to, remote.empty() ? std::move(msg.blob) : std::vector<uint8_t>(msg.blob)}});
  }
  for (ConnId target : targets) {
    if (!has_room_for(s, target, frame)) {
      nack(s, id, msg.n, "busy");
      return;
    }
  }
  if (!remote.empty() && !outbox_has_room(s, msg.blob.size() * remote.size())) {
    nack(s, id, msg.n, "busy");
    return;
  }
  for (ConnId target : targets) s.links.send(target, frame, nullptr);
  if (remote.empty()) {
    ack(s, id, msg.n);
    return;
  }
  uint64_t ticket = open_pending(s, id, msg.n, !targets.empty(), static_cast<int>(remote.size()));
  for (size_t i = 0; i < remote.size(); ++i) {
    const bool last = i + 1 == remote.size();
    post_event(s, {.to_node = remote[i].second, .kind = nodes::EventKind::Direct,
                   .from_node = self_node(s), .from_conn = id, .account = sender.account,
                   .device = remote[i].first, .from_device = sender.device, .to = msg.to, .ref = ticket,
                   .blob = last ? std::move(msg.blob) : msg.blob});
  }
}

// Mail for devices online on other nodes wakes their nodes' pumps, once
// the mail is stored. The shared database's presence decides which nodes:
// a device that came online there after the mail was stored reads its
// mailbox itself.
void wake_remote_pumps(HubState& s, std::vector<std::string> devices) {
  nodes::NodeId self = self_node(s);
  on_nodes_later(s, [&s, self, devices = std::move(devices)] { return s.node->link.nodes.wake_mail(self, devices); });
}

}  // namespace

boost::asio::awaitable<void> on_send(HubState& s, ConnId id, ClientMsg::Send msg) {
  Conn* conn = find_conn(s, id);
  if (!conn->authed) {
    nack(s, id, msg.n, "auth_required");
    co_return;
  }
  const OnlineAccount& account = s.accounts.at(conn->account);
  Recipients recipients = recipients_of(account, conn->device, msg.to);
  if (!recipients.known) {
    nack(s, id, msg.n, "unknown_device");
    co_return;
  }
  if (msg.lane == Lane::Direct) {
    send_direct(s, id, *conn, account, recipients, msg);
    co_return;
  }
  if (recipients.devices.empty()) {
    ack(s, id, msg.n);  // "*" from the account's only device: nobody to keep it for
    co_return;
  }
  std::string account_id = conn->account;
  std::string from = conn->device;
  int64_t now = wall_ms();
  auto put = stored_value(co_await on_storage(s, [&] {
    return s.store.put_mail(recipients.devices, from, msg.to, msg.blob, now, s.settings.mailbox_quota_bytes);
  }));
  if (put.outcome != store::Outcome::Ok) {
    if (find_conn(s, id) != nullptr) nack(s, id, msg.n, "busy");
    co_return;
  }
  if (find_conn(s, id) != nullptr) ack(s, id, msg.n);
  // Stored even when the sender has gone meanwhile: the recipients online
  // get it now, the others when they connect. A recipient of "*" whose
  // mailbox was full missed it (id 0) and catches up by Hello instead.
  std::vector<std::string> not_here;
  auto acc = s.accounts.find(account_id);
  for (size_t i = 0; i < recipients.devices.size(); ++i) {
    if (i < put.ids.size() && put.ids[i] == 0) continue;
    const std::string& device = recipients.devices[i];
    if (acc != s.accounts.end()) {
      if (auto online = acc->second.devices.find(device); online != acc->second.devices.end()) {
        wake_mail_pump(s, online->second);
        continue;
      }
    }
    not_here.push_back(device);
  }
  if (s.node && !not_here.empty()) wake_remote_pumps(s, std::move(not_here));
}

}  // namespace quorvel::relay
