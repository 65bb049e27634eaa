// The queue between nodes, as this node works it: the outbox of events for
// other nodes (stored in order, one flush at a time), taking the events
// queued for this node when the listener wakes it (and at every sweep, in
// case a wake-up was lost), the heartbeat and the reaping of dead nodes,
// and Direct Sends that wait for other nodes' answers.
#include <cstdio>
#include <exception>

#include <boost/asio/post.hpp>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ServerMsg;

// One take is at most this many events and bytes of blobs (the first
// always goes), so that a backlog of large Direct messages is handed over
// a few MiB at a time.
constexpr size_t kTakeRows = 512;
constexpr size_t kTakeBytes = 8 << 20;

void answer_pending(HubState& s, const PendingDirect& pending) {
  if (find_conn(s, pending.conn) == nullptr) return;
  if (pending.busy) nack(s, pending.conn, pending.n, "busy");
  else if (pending.delivered) ack(s, pending.conn, pending.n);
  else nack(s, pending.conn, pending.n, "not_online");
}

size_t event_bytes(const nodes::Event& event) { return event.blob.size(); }

// A batch that could not be stored reached nobody: its Direct messages are
// answered as if no node had taken them.
void drop_unstored(HubState& s, const std::vector<nodes::Event>& batch) {
  for (const auto& event : batch) {
    if (event.kind != nodes::EventKind::Direct) continue;
    auto it = s.node->pending.find(event.ref);
    if (it == s.node->pending.end()) continue;
    --it->second.outstanding;
    settle_if_done(s, event.ref);
  }
}

boost::asio::awaitable<void> flush(HubState& s) {
  while (!s.node->outbox.empty()) {
    std::vector<nodes::Event> batch = std::move(s.node->outbox);
    s.node->outbox.clear();
    size_t bytes = 0;
    for (const auto& event : batch) bytes += event_bytes(event);
    auto stored = co_await on_nodes(s, [&] { return s.node->link.nodes.post(batch); });
    s.node->outbox_bytes -= bytes;
    if (!stored.ok()) {
      std::fprintf(stderr, "quorvel-relay: events for other nodes were lost: %s\n",
                   stored.error().message.c_str());
      drop_unstored(s, batch);
      continue;
    }
    const auto& ids = stored.value();
    for (size_t i = 0; i < batch.size() && i < ids.size(); ++i) {
      if (batch[i].kind != nodes::EventKind::Direct) continue;
      auto it = s.node->pending.find(batch[i].ref);
      if (it != s.node->pending.end()) it->second.rows.push_back(ids[i]);
    }
  }
  s.node->flushing = false;
}

boost::asio::awaitable<void> take_loop(HubState& s) {
  const nodes::NodeId self = self_node(s);
  for (;;) {
    s.node->take_again = false;
    auto batch = stored_value(
        co_await on_nodes(s, [&] { return s.node->link.nodes.take(self, kTakeRows, kTakeBytes); }));
    size_t bytes = 0;
    for (const auto& event : batch) bytes += event_bytes(event);
    const bool full = batch.size() >= kTakeRows || bytes * 2 >= kTakeBytes;
    for (auto& event : batch) on_event(s, std::move(event));
    if (s.stopped || (!full && !s.node->take_again)) break;
  }
  s.node->taking = false;
}

// Rows still waiting past their time are withdrawn: each one withdrawn was
// never handed to the recipient, so it counts as "not_online". The rest
// were taken, and their answers are on their way.
boost::asio::awaitable<void> withdraw(HubState& s, uint64_t ticket) {
  auto it = s.node->pending.find(ticket);
  if (it == s.node->pending.end()) co_return;
  it->second.withdrawn = true;
  std::vector<int64_t> rows = std::move(it->second.rows);
  auto removed = stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.withdraw(rows); }));
  it = s.node->pending.find(ticket);
  if (it == s.node->pending.end()) co_return;
  it->second.outstanding -= static_cast<int>(removed.size());
  settle_if_done(s, ticket);
}

// Taken for dead by the others (it did not beat in time): they have
// reported its devices offline and dropped its rows. Everything here
// starts again under a new node id: pending Sends are answered, slots end,
// every connection closes (its device comes back and joins anew).
boost::asio::awaitable<void> rejoin(HubState& s) {
  std::fprintf(stderr, "quorvel-relay: the other nodes took this node for dead; it rejoins under a new id\n");
  for (auto& [ticket, pending] : s.node->pending) {
    pending.busy = false;
    answer_pending(s, pending);
  }
  s.node->pending.clear();
  std::vector<uint64_t> numbers;
  for (const auto& [number, slot] : s.slots) numbers.push_back(number);
  for (uint64_t number : numbers) {
    const Slot& slot = s.slots.at(number);
    for (std::optional<Side> side : {std::optional<Side>(slot.opener), slot.joiner}) {
      if (side && side->node == self_node(s))
        send_msg(s, side->conn, ServerMsg{ServerMsg::PairPeer{sync_proto::PairEvent::Left}});
    }
  }
  s.slots.clear();
  // Its sessions serve nothing more (no mail goes out on them, their
  // leaving tells nobody): the others have reported them gone already.
  std::vector<ConnId> ids;
  for (auto& [id, conn] : s.conns) {
    conn.slots.clear();
    conn.authed = false;
    ids.push_back(id);
  }
  s.accounts.clear();
  for (ConnId id : ids) s.links.close(id, CloseCode::GoingAway);

  auto fresh = stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.register_node(); }));
  s.node->link.self = fresh;
  s.node->listener_broken = true;  // listen on the new id's channel
  if (s.node->wake) {
    s.node->wake->release();
    s.node->wake.reset();
  }
}

boost::asio::awaitable<void> beat_and_reap(HubState& s) {
  const nodes::NodeId self = self_node(s);
  bool alive = stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.beat(self); }));
  if (!alive) {
    co_await rejoin(s);
    co_return;
  }
  Millis dead = s.settings.node_dead;
  Millis window = s.settings.session_rate_window;
  stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.reap_dead(self, dead, window); }));
}

boost::asio::awaitable<void> reopen_listener(HubState& s) {
  const nodes::NodeId self = self_node(s);
  const std::string& conninfo = s.node->link.conninfo;
  auto opened = co_await on_nodes(s, [&] { return nodes::Listener::open(conninfo, self); });
  if (!opened.ok()) {
    std::fprintf(stderr, "quorvel-relay: listening for other nodes failed again: %s\n",
                 opened.error().message.c_str());
    co_return;  // the next sweep tries again; meanwhile each sweep takes the queue
  }
  if (s.node->wake) {
    s.node->wake->release();
    s.node->wake.reset();
  }
  s.node->link.listener = std::make_unique<nodes::Listener>(std::move(opened).value());
  s.node->listener_broken = false;
  listen_for_events(s);
  take_events(s);
}

}  // namespace

void post_event(HubState& s, nodes::Event event) {
  s.node->outbox_bytes += event_bytes(event);
  s.node->outbox.push_back(std::move(event));
  if (s.node->flushing) return;
  s.node->flushing = true;
  boost::asio::co_spawn(s.net, flush(s), [&s](std::exception_ptr e) {
    if (!e) return;
    s.node->flushing = false;
    log_failure("storing events for other nodes failed", e);
  });
}

bool outbox_has_room(const HubState& s, size_t bytes) {
  return s.node->outbox_bytes + bytes <= s.settings.queue_bytes;
}

void on_nodes_later(HubState& s, std::function<Status()> work) {
  boost::asio::post(*s.node->link.pool, [work = std::move(work)] {
    Status done = work();
    if (!done.ok())
      std::fprintf(stderr, "quorvel-relay: a write for other nodes failed: %s\n", done.error().message.c_str());
  });
}

void take_events(HubState& s) {
  if (s.node->taking) {
    s.node->take_again = true;
    return;
  }
  s.node->taking = true;
  boost::asio::co_spawn(s.net, take_loop(s), [&s](std::exception_ptr e) {
    if (!e) return;
    s.node->taking = false;
    log_failure("taking the events of this node failed", e);
  });
}

void listen_for_events(HubState& s) {
  NodeState& node = *s.node;
  if (!node.link.listener || s.stopped) return;
  if (!node.wake)
    node.wake = std::make_unique<boost::asio::posix::stream_descriptor>(s.net, node.link.listener->socket());
  node.wake->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [&s](const boost::system::error_code& ec) {
                          if (ec || s.stopped || !s.node->link.listener) return;
                          auto drained = s.node->link.listener->drain();
                          if (!drained.ok()) {
                            std::fprintf(stderr, "quorvel-relay: the listening connection broke: %s\n",
                                         drained.error().message.c_str());
                            s.node->listener_broken = true;
                            return;  // the sweep opens it again
                          }
                          if (drained.value()) take_events(s);
                          listen_for_events(s);
                        });
}

void sweep_nodes(HubState& s, SteadyTime now) {
  NodeState& node = *s.node;
  if (now - node.last_beat >= s.settings.node_beat && !node.beating) {
    node.last_beat = now;
    node.beating = true;
    boost::asio::co_spawn(s.net, beat_and_reap(s), [&s](std::exception_ptr e) {
      s.node->beating = false;
      log_failure("the heartbeat of this node failed", e);
    });
  }
  if (node.listener_broken && !node.reopening) {
    node.reopening = true;
    boost::asio::co_spawn(s.net, reopen_listener(s), [&s](std::exception_ptr e) {
      s.node->reopening = false;
      log_failure("listening for other nodes failed", e);
    });
  }
  take_events(s);

  std::vector<uint64_t> to_withdraw;
  std::vector<uint64_t> given_up;
  for (auto& [ticket, pending] : node.pending) {
    if (now >= pending.give_up) given_up.push_back(ticket);
    else if (!pending.withdrawn && now >= pending.take_by && !pending.rows.empty()) to_withdraw.push_back(ticket);
  }
  for (uint64_t ticket : to_withdraw) {
    boost::asio::co_spawn(s.net, withdraw(s, ticket), [](std::exception_ptr e) {
      log_failure("withdrawing a Direct message failed", e);
    });
  }
  // Taken by a node that died before it answered: the recipient's node is
  // gone, so the recipient is not online.
  for (uint64_t ticket : given_up) {
    auto it = node.pending.find(ticket);
    it->second.outstanding = 0;
    settle_if_done(s, ticket);
  }
}

uint64_t open_pending(HubState& s, ConnId conn, uint64_t n, bool delivered_here, int rows) {
  uint64_t ticket = s.node->next_ticket++;
  auto now = std::chrono::steady_clock::now();
  PendingDirect pending;
  pending.conn = conn;
  pending.n = n;
  pending.outstanding = rows;
  pending.delivered = delivered_here;
  pending.take_by = now + s.settings.direct_take;
  pending.give_up = pending.take_by + s.settings.node_dead + s.settings.node_beat;
  s.node->pending.emplace(ticket, std::move(pending));
  return ticket;
}

void settle_if_done(HubState& s, uint64_t ticket) {
  auto it = s.node->pending.find(ticket);
  if (it == s.node->pending.end() || it->second.outstanding > 0) return;
  answer_pending(s, it->second);
  s.node->pending.erase(it);
}

}  // namespace quorvel::relay
