// What this node does with each event another node queued for it.
#include <exception>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using nodes::Event;
using nodes::EventKind;
using sync_proto::ServerMsg;

// Presence on other nodes, as told by the node that holds the device. A
// device that moves between nodes is online all along: the account's
// devices here hear of it only when it was not known online at all, and of
// its going only from the node that held it last.
void on_peer(HubState& s, const Event& event) {
  auto acc = s.accounts.find(event.account);
  if (acc == s.accounts.end()) return;
  auto& remote = acc->second.remote;
  const bool here = acc->second.devices.contains(event.device);
  if (event.flag) {
    const bool known = here || remote.contains(event.device);
    remote[event.device] = event.from_node;
    if (!known) announce_peer(s, event.account, event.device, true);
    return;
  }
  auto it = remote.find(event.device);
  if (it == remote.end() || it->second != event.from_node) return;
  remote.erase(it);
  if (!here) announce_peer(s, event.account, event.device, false);
}

boost::asio::awaitable<void> reread_roster(HubState& s, std::string account) {
  auto roster = stored_value(co_await on_storage(s, [&] { return s.store.roster(account); }));
  push_roster(s, account, roster);
}

// A device removed, or signed in on another node (`from_node`), is closed
// here. Until its leave is recorded it counts as online on that node; a
// removed device's leave then reports it offline.
void on_kick(HubState& s, const Event& event) {
  Conn* conn = find_conn(s, event.conn);
  if (conn == nullptr || !conn->authed || conn->device != event.device) return;
  if (auto acc = s.accounts.find(conn->account); acc != s.accounts.end())
    acc->second.remote[conn->device] = event.from_node;
  shut_out(s, *conn);
}

// A Direct message from a device on another node: handed to the
// recipient's connection when it is here and has room, and answered either
// way.
void on_direct(HubState& s, Event event) {
  std::string code;
  Conn* target = online_conn(s, event.account, event.device);
  if (target == nullptr) {
    code = "not_online";
  } else {
    Frame frame = encode_frame(ServerMsg{ServerMsg::Deliver{std::move(event.from_device), std::move(event.to),
                                                            std::move(event.blob)}});
    if (!has_room_for(s, target->id, frame)) code = "busy";
    else s.links.send(target->id, frame, nullptr);
  }
  post_event(s, {.to_node = event.from_node, .kind = EventKind::Answer, .from_node = self_node(s),
                 .conn = event.from_conn, .ref = event.ref, .code = std::move(code)});
}

void on_answer(HubState& s, const Event& event) {
  auto it = s.node->pending.find(event.ref);
  if (it == s.node->pending.end() || it->second.conn != event.conn) return;
  PendingDirect& pending = it->second;
  --pending.outstanding;
  if (event.code.empty()) pending.delivered = true;
  else if (event.code == "busy") pending.busy = true;
  settle_if_done(s, event.ref);
}

}  // namespace

void on_event(HubState& s, Event event) {
  switch (event.kind) {
    case EventKind::Peer:
      on_peer(s, event);
      return;
    case EventKind::Roster:
      boost::asio::co_spawn(s.net, reread_roster(s, event.account), [](std::exception_ptr e) {
        log_failure("reading a changed roster failed", e);
      });
      return;
    case EventKind::Kick:
      on_kick(s, event);
      return;
    case EventKind::Direct:
      on_direct(s, std::move(event));
      return;
    case EventKind::Answer:
      on_answer(s, event);
      return;
    case EventKind::Mail:
      if (Conn* conn = online_conn(s, event.account, event.device)) wake_mail_pump(s, conn->id);
      return;
    case EventKind::PairJoined:
    case EventKind::PairMsg:
    case EventKind::PairEnd:
      on_pair_event(s, std::move(event));
      return;
    case EventKind::Err:
      if (find_conn(s, event.conn) != nullptr)
        send_err(s, event.conn, event.code, std::string(event.blob.begin(), event.blob.end()));
      return;
  }
}

}  // namespace quorvel::relay
