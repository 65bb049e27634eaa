// Send: a sealed message for one device of the account or for all the
// others ("*"), on the Direct lane (only to devices online now) or the Mail
// lane (kept in each recipient's mailbox until the recipient has shown it
// read it, mail_pump.cpp; a recipient of "*" whose mailbox is full misses
// it). Every Send gets exactly one Ack or Nack with its n, and never an Ack
// for something that was not passed on or stored.
//
// Mail is stored in the order it came, one Send after another, while the
// connection's later messages are read: a Direct Send (an image pull, a
// chunk) goes out at once instead of waiting behind each mailbox write
// before it, and its Ack may come before theirs. What waits is bounded per
// connection; past the bound the connection is not read until a store
// ends.
#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::Lane;
using sync_proto::ServerMsg;

constexpr std::string_view kEveryOtherDevice = "*";

// Mail Sends of one connection read ahead of their store: room for a
// device's round of image wants and a few full-size messages.
constexpr size_t kMailAheadSends = 256;
size_t mail_ahead_bytes(const Settings& settings) { return 4 * settings.max_message_bytes; }

// A wait for room ends with an error code (the cancel), not an exception.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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

// Stores one Mail Send and answers it; the recipients online get it now,
// the others when they connect.
boost::asio::awaitable<void> store_mail(HubState& s, ConnId id, WaitingMail& mail) {
  int64_t now = wall_ms();
  auto put = stored_value(co_await on_storage(s, [&] {
    return s.store.put_mail(mail.devices, mail.from, mail.to, mail.blob, now, s.settings.mailbox_quota_bytes);
  }));
  if (put.outcome != store::Outcome::Ok) {
    if (find_conn(s, id) != nullptr) nack(s, id, mail.n, "busy");
    co_return;
  }
  if (find_conn(s, id) != nullptr) ack(s, id, mail.n);
  // Stored even when the sender has gone meanwhile. A recipient of "*"
  // whose mailbox was full missed it (id 0) and catches up by Hello
  // instead.
  std::vector<std::string> not_here;
  auto acc = s.accounts.find(mail.account);
  for (size_t i = 0; i < mail.devices.size(); ++i) {
    if (i < put.ids.size() && put.ids[i] == 0) continue;
    const std::string& device = mail.devices[i];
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

// Stores the connection's waiting mail, oldest first, until none waits. A
// connection that ended or was shut out meanwhile has its rest dropped.
boost::asio::awaitable<void> store_waiting_mail(HubState& s, ConnId id, std::shared_ptr<MailIntake> intake) {
  for (;;) {
    Conn* conn = find_conn(s, id);
    if (conn == nullptr || !conn->authed) {
      intake->ended = true;
      intake->waiting.clear();
      intake->bytes = 0;
    }
    if (intake->waiting.empty()) break;
    WaitingMail mail = std::move(intake->waiting.front());
    intake->waiting.pop_front();
    intake->bytes -= mail.blob.size();
    intake->room.cancel();
    try {
      co_await store_mail(s, id, mail);
    } catch (const std::exception& e) {
      // As for any request (Hub::on_message): this Send fails, the rest go on.
      std::fprintf(stderr, "quorvel-relay: a request failed: %s\n", e.what());
      if (find_conn(s, id) != nullptr) send_err(s, id, "server_error", "The server failed to handle this request.");
    }
  }
  intake->storing = false;
  intake->room.cancel();
}

// Queues a Mail Send behind the connection's waiting mail and returns; only
// while the waiting mail is at its bound does it wait for a store to end.
boost::asio::awaitable<void> queue_mail(HubState& s, ConnId id, WaitingMail mail) {
  Conn* conn = find_conn(s, id);
  if (!conn->mail_intake) conn->mail_intake = std::make_shared<MailIntake>(s.net);
  std::shared_ptr<MailIntake> intake = conn->mail_intake;
  const size_t size = mail.blob.size();
  while (!intake->waiting.empty() && (intake->waiting.size() >= kMailAheadSends ||
                                      intake->bytes + size > mail_ahead_bytes(s.settings))) {
    co_await intake->room.async_wait(use_tuple);
    if (intake->ended) co_return;  // never read, never answered
  }
  intake->bytes += size;
  intake->waiting.push_back(std::move(mail));
  if (intake->storing) co_return;
  intake->storing = true;
  boost::asio::co_spawn(s.net, store_waiting_mail(s, id, intake), [](std::exception_ptr e) {
    log_failure("storing mail failed", e);
  });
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
  // A named value: g++ 12 destroys a temporary that lives across a
  // co_await twice.
  WaitingMail mail{msg.n, conn->account, conn->device, std::move(msg.to), std::move(recipients.devices),
                   std::move(msg.blob)};
  co_await queue_mail(s, id, std::move(mail));
}

}  // namespace quorvel::relay
