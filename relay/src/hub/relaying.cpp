// Send: a sealed message for one device of the account or for all the
// others ("*"), on the Direct lane (only to devices online now) or the Mail
// lane (kept in each recipient's mailbox until it has been written to the
// recipient). Every Send gets exactly one Ack or Nack with its n, and never
// an Ack for something that was not passed on or stored.
#include <algorithm>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

constexpr std::string_view kEveryOtherDevice = "*";

void ack(HubState& s, ConnId id, uint64_t n) { send_msg(s, id, ServerMsg{ServerMsg::Ack{n}}); }
void nack(HubState& s, ConnId id, uint64_t n, std::string code) {
  send_msg(s, id, ServerMsg{ServerMsg::Nack{n, std::move(code)}});
}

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

void send_direct(HubState& s, ConnId id, const Conn& sender, const OnlineAccount& account,
                 const Recipients& recipients, ClientMsg::Send& msg) {
  std::vector<ConnId> targets;
  for (const auto& device : recipients.devices) {
    auto online = account.devices.find(device);
    if (online != account.devices.end() && online->second != id) targets.push_back(online->second);
  }
  if (targets.empty()) {
    nack(s, id, msg.n, "not_online");
    return;
  }
  Frame frame = encode_frame(ServerMsg{ServerMsg::Deliver{sender.device, msg.to, std::move(msg.blob)}});
  // All or none: a recipient whose queue is full makes the whole Send busy,
  // so the sender can retry it without anyone getting it twice.
  for (ConnId target : targets) {
    if (s.links.queued_bytes(target) + frame->size() > s.settings.queue_bytes) {
      nack(s, id, msg.n, "busy");
      return;
    }
  }
  for (ConnId target : targets) s.links.send(target, frame, nullptr);
  ack(s, id, msg.n);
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
  // get it now, the others when they connect.
  auto acc = s.accounts.find(account_id);
  if (acc == s.accounts.end()) co_return;
  for (const auto& device : recipients.devices) {
    auto online = acc->second.devices.find(device);
    if (online != acc->second.devices.end()) wake_mail_pump(s, online->second);
  }
}

}  // namespace quorvel::relay
