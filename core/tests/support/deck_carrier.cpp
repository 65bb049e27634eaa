/*
 * Simulates a relay between devices that live in one process, each with its own database, engine
 * slot and session. Sends land in a device's outbox; run() then picks at random between reading an
 * envelope, delivering, answering and reconnecting, and each of these can cause new sends. The
 * choices and injected faults draw on one seeded generator. Errors are collected in `failures` and
 * do not stop the run. Devices are added first, then connected with relay_up or settle.
 */
#include "support/deck_carrier.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "board/gate/gate.h"
#include "sync/transport/slot/relay_data.h"

namespace quorvel::testing {

namespace transport = sync::transport;
namespace engine = sync::engine;
using sync_proto::ClientMsg;

namespace {

std::string hex_of(const std::array<unsigned char, 32>& bytes) {
  std::string text;
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

// A probability of 0 draws nothing, so a fault that is switched off does not shift the random
// choices that follow.
bool chance_of(std::mt19937_64& rng, double p) {
  return p > 0 && std::bernoulli_distribution(p)(rng);
}

// Needs n of at least 1, since n - 1 would wrap around for 0.
size_t pick(std::mt19937_64& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

}  // namespace

DeckCarrier::DeckCarrier(uint64_t seed) : rng_(seed) {
  account_id_ = "01HCARR1ER0ACC0VNT00000000";
  for (auto& b : k_acc_) b = static_cast<unsigned char>(rng_());
}

// The node is stored before its setup, so fail_step can name it and a failed add still returns its
// index. After an early return its slot is unset, which tick and drain_notices check for.
size_t DeckCarrier::add(std::string name, spaces::SharedConnection db, spaces::SharedClock clock) {
  auto node = std::make_unique<DeckNode>();
  node->name = std::move(name);
  node->db = std::move(db);
  node->clock = std::move(clock);
  nodes_.push_back(std::move(node));
  const size_t d = nodes_.size() - 1;
  DeckNode& n = *nodes_[d];

  std::array<unsigned char, 32> device_key{};
  for (auto& b : device_key) b = static_cast<unsigned char>(rng_());
  std::lock_guard lock(n.db->mutex);
  db::Connection& conn = n.db->value;
  const std::pair<std::string_view, std::string> rows[] = {
      {"account_id", account_id_},
      {"k_acc", hex_of(k_acc_)},
      {"device_key", hex_of(device_key)},
      {"server_url", "wss://relay.invalid/sync"},
      {"bootstrapped_at", "2026-01-01T00:00:00.000Z"},
      // As in the engine harness: every device announces board columns.
      {board::gate::LATCH_KEY, board::gate::latch_value(account_id_)},
  };
  for (const auto& [key, value] : rows) {
    Status put = transport::meta_put(conn, key, value);
    if (!put) {
      fail_step(d, fmt::format("writing sync_meta {}", key), put.error().message);
      return d;
    }
  }
  // The rows just written are read back through load_config, so the configuration takes the same
  // path as a stored one. Its device_id is the address index_of looks for.
  auto config = transport::load_config(conn);
  if (!config || !*config) {
    fail_step(d, "load_config", config ? "no account rows" : config.error().message);
    return d;
  }
  n.cfg = **config;
  n.slot = std::make_unique<transport::EngineSlot>(false, n.gate_flag, n.caps);
  Status reconciled = n.slot->reconcile(conn, n.cfg);
  if (!reconciled) fail_step(d, "reconcile", reconciled.error().message);
  return d;
}

// Built anew for each call because it holds the raw session pointer, which relay_down invalidates
// and relay_up replaces. The slot must exist.
transport::deck::Deck DeckCarrier::deck(size_t d) {
  DeckNode& n = *nodes_[d];
  return transport::deck::Deck{n.db, n.clock, n.status, n.events.sender, n.cfg, *n.slot,
                               n.session.get(), now};
}

std::optional<size_t> DeckCarrier::index_of(const std::string& id) const {
  for (size_t d = 0; d < nodes_.size(); ++d) {
    if (nodes_[d]->cfg.device_id == id) return d;
  }
  return std::nullopt;
}

void DeckCarrier::fail_step(size_t d, const std::string& what, const std::string& text) {
  failures.push_back(fmt::format("{}: {}: {}", nodes_[d]->name, what, text));
}

std::string DeckCarrier::failure_text() const {
  std::string text;
  for (const std::string& line : failures) text += line + "\n";
  return text;
}

int64_t DeckCarrier::op_count(size_t d) {
  std::lock_guard lock(nodes_[d]->db->mutex);
  auto count = nodes_[d]->db->value.query_int("SELECT COUNT(*) FROM oplog");
  // -1 marks a failed count, as 0 is a valid one for an empty oplog.
  return count && *count ? **count : -1;
}

void DeckCarrier::dispatch(size_t d, engine::Outputs outputs, const char* what) {
  Status done = deck(d).dispatch(std::move(outputs));
  if (!done) fail_step(d, what, done.error().message);
}

// ----------------------------------------------------------------- sessions

void DeckCarrier::relay_up(size_t d) {
  DeckNode& n = *nodes_[d];
  if (n.online() || !n.slot->engine) return;
  // Answers carry the generation of their send, so one that arrives after a reconnect is
  // recognised as belonging to an ended session.
  n.generation += 1;
  // Capturing the node by reference is sound because nodes_ holds pointers: adding devices does
  // not move it. `written` keeps a copy of each accepted send, while the outbox copy is consumed
  // by take_envelope.
  n.session = std::make_unique<transport::RelaySession>([this, &n](ClientMsg msg) -> Status {
    if (n.write_failure) return fail(*n.write_failure);
    auto& send = std::get<ClientMsg::Send>(msg.kind);
    n.written.push_back(send);
    n.outbox.push_back(std::move(send));
    return {};
  }, n.lan_on);
  n.slot->begin_relay_session();
  Result<engine::Outputs> up = engine::Outputs{};
  {
    // The lock covers only the reads and the engine call; it is released before dispatch, which
    // gets the same shared connection through deck().
    std::lock_guard lock(n.db->mutex);
    Result<int64_t> pushed = transport::read_last_pushed(n.db->value);
    if (!pushed) {
      fail_step(d, "read_last_pushed", pushed.error().message);
      return;
    }
    up = n.engine().on_relay_session_up(n.db->value, *pushed);
  }
  if (!up) {
    fail_step(d, "on_relay_session_up", up.error().message);
    return;
  }
  dispatch(d, std::move(*up), "session up");
  for (size_t p = 0; p < nodes_.size(); ++p) {
    DeckNode& peer = *nodes_[p];
    if (p == d || !peer.online()) continue;
    // Both directions are needed: the newcomer learns of each online peer, and each of those
    // learns of the newcomer.
    for (auto [a, b] : {std::pair{d, p}, std::pair{p, d}}) {
      DeckNode& at = *nodes_[a];
      const std::string& other = nodes_[b]->cfg.device_id;
      dispatch(a, at.engine().on_relay_peer_up(other), "peer up");
      engine::Outputs online;
      Status noted = at.engine().on_peer_online_ops(other, online);
      // Dispatched before the status is checked, so outputs gathered ahead of an error still go
      // out.
      dispatch(a, std::move(online), "peer online");
      if (!noted) fail_step(a, "on_peer_online_ops", noted.error().message);
    }
  }
  Result<engine::Outputs> pumped = deck(d).relay_data_pump();
  if (!pumped) fail_step(d, "pump at session up", pumped.error().message);
  else dispatch(d, std::move(*pumped), "pump at session up");
  // Mail kept while the device was away is queued oldest first. It keeps its original recipient,
  // so a broadcast still arrives addressed to "*".
  while (!n.mailbox.empty()) {
    DeckNode::Mail mail = std::move(n.mailbox.front());
    n.mailbox.pop_front();
    deliveries_.push_back(Delivery{d, std::move(mail.from), std::move(mail.to), sync_proto::Lane::Mail,
                                   std::move(mail.blob)});
  }
}

void DeckCarrier::relay_down(size_t d) {
  DeckNode& n = *nodes_[d];
  if (!n.online()) return;
  // The session goes first, so that the outputs dispatched below already see a deck without one.
  // Deliveries queued for this device stay queued; deliver() decides what becomes of them.
  n.session.reset();
  n.outbox.clear();  // written to a socket that closed: the relay never read them
  n.slot->relay_data.clear();
  if (n.slot->engine) dispatch(d, n.engine().on_relay_session_down(), "session down");
  for (size_t p = 0; p < nodes_.size(); ++p) {
    if (p == d || !nodes_[p]->online() || !nodes_[p]->slot->engine) continue;
    dispatch(p, nodes_[p]->engine().on_relay_peer_down(n.cfg.device_id), "peer down");
  }
}

void DeckCarrier::reconnect(size_t d) {
  ++stats.reconnects;
  relay_down(d);
  relay_up(d);
}

void DeckCarrier::local_ops_committed(size_t d) {
  DeckNode& n = *nodes_[d];
  engine::Outputs outputs;
  Status done;
  {
    std::lock_guard lock(n.db->mutex);
    done = n.engine().on_local_ops_settled(n.db->value);
    // Outbound work is computed only once the settled ops were accepted. What it produced is
    // dispatched even if it then failed.
    if (done) done = n.engine().outbound(n.db->value, outputs);
  }
  if (!done) fail_step(d, "outbound", done.error().message);
  dispatch(d, std::move(outputs), "outbound");
}

// -------------------------------------------------------------------- relay

template <class T>
T DeckCarrier::take_one(std::deque<T>& queue) {
  // Needs a non-empty queue. Without the reorder fault this is first in, first out; a random pick
  // that lands on 0 is not counted as reordered.
  size_t at = 0;
  if (queue.size() > 1 && chance_of(rng_, faults.reorder)) {
    at = pick(rng_, queue.size());
    if (at != 0) ++stats.reordered;
  }
  T item = std::move(queue[at]);
  queue.erase(queue.begin() + static_cast<ptrdiff_t>(at));
  return item;
}

void DeckCarrier::take_envelope(size_t d) {
  DeckNode& n = *nodes_[d];
  // A non-empty outbox implies a live session, because relay_down clears the outbox together with
  // it. The lookup in n.session below relies on that.
  ClientMsg::Send send = std::move(n.outbox.front());
  n.outbox.pop_front();
  ++stats.envelopes;
  if (auto tracked = n.session->sent.find(send.n); tracked != n.session->sent.end()) {
    const transport::Sent& sent = tracked->second.sent;
    if (std::holds_alternative<transport::sent::Ops>(sent) ||
        std::holds_alternative<transport::sent::Blob>(sent)) {
      ++stats.data_envelopes;
    }
  }
  const bool broadcast = send.to == "*";
  std::vector<size_t> receivers;
  if (broadcast) {
    for (size_t p = 0; p < nodes_.size(); ++p) {
      if (p != d) receivers.push_back(p);
    }
  } else if (std::optional<size_t> p = index_of(send.to)) {
    // An unknown address leaves the receivers empty; the envelope is then acked unless answer_rule
    // or the busy fault refuses it.
    receivers.push_back(*p);
  }

  // The first reason wins: the test's own rule, then an offline receiver of a direct send, then
  // the random busy fault. A broadcast is not refused for offline peers. Any refusal means that
  // nobody receives the envelope.
  std::optional<std::string> nack = answer_rule ? answer_rule(d, send) : std::nullopt;
  if (!nack && send.lane == sync_proto::Lane::Direct && !broadcast && !receivers.empty() &&
      !nodes_[receivers[0]]->online()) {
    nack = "not_online";
  }
  if (!nack && chance_of(rng_, faults.busy)) nack = "busy";
  if (!nack) {
    for (size_t p : receivers) {
      DeckNode& to = *nodes_[p];
      if (!to.online()) {
        // Only mail waits for an offline device. On another lane, a broadcast to three peers of
        // which one is offline reaches two and is still acked.
        if (send.lane == sync_proto::Lane::Mail) to.mailbox.push_back({n.cfg.device_id, send.to, send.blob});
        continue;
      }
      // The sender gets its ack even though this receiver saw nothing, so the receiver is marked
      // for a reconnect. reconnects_ holds a device once, so several losses before its turn cost
      // one reconnect.
      if (chance_of(rng_, faults.lose)) {
        ++stats.lost;
        reconnects_.insert(p);
        continue;
      }
      Delivery delivery{p, n.cfg.device_id, send.to, send.lane, send.blob};
      if (chance_of(rng_, faults.duplicate)) {
        ++stats.duplicates;
        // The copy is queued before the original is moved away; the two are adjacent unless
        // reordering separates them.
        deliveries_.push_back(delivery);
      }
      deliveries_.push_back(std::move(delivery));
    }
  }
  if (!nack) ++stats.acks;
  else if (*nack == "busy") ++stats.busy;
  else if (*nack == "not_online") ++stats.not_online;
  else ++stats.other_nacks;
  answers_.push_back(Answer{d, n.generation, send.n, std::move(nack)});
}

void DeckCarrier::deliver(Delivery delivery) {
  DeckNode& to = *nodes_[delivery.to];
  // The receiver may have gone offline after the envelope was read. Mail returns to its mailbox,
  // and other lanes are dropped, as they would have been at reading time.
  if (!to.online()) {
    if (delivery.lane == sync_proto::Lane::Mail) {
      to.mailbox.push_back({std::move(delivery.from), std::move(delivery.recipient), std::move(delivery.blob)});
    }
    return;
  }
  ++stats.deliveries;
  auto result = deck(delivery.to).on_wire(delivery.from, delivery.recipient, delivery.blob,
                                          engine::Route::Relay);
  if (!result) {
    fail_step(delivery.to, "on_wire", result.error().message);
    // A device that fails on a delivery reconnects, in addition to the failure being recorded.
    reconnects_.insert(delivery.to);
  }
}

void DeckCarrier::answer(Answer a) {
  DeckNode& n = *nodes_[a.to];
  if (!n.online() || n.generation != a.generation) return;  // that session ended
  transport::deck::Deck router = deck(a.to);
  auto settled = a.nack ? router.on_nack(a.n, *a.nack) : router.on_ack(a.n);
  if (!settled) {
    fail_step(a.to, a.nack ? "Nack " + *a.nack : std::string("Ack"), settled.error().message);
    reconnects_.insert(a.to);
  }
}

void DeckCarrier::drain_notices() {
  // Handling one notice can raise another, so passes repeat until one finds none. The bound of 64
  // keeps devices that go on waking each other from looping here forever; run() calls this again
  // after each step.
  for (int pass = 0; pass < 64; ++pass) {
    bool any = false;
    for (size_t d = 0; d < nodes_.size(); ++d) {
      DeckNode& n = *nodes_[d];
      if (!n.slot || !n.slot->ops_changed->wait_for(std::chrono::milliseconds(0))) continue;
      any = true;
      Status done = deck(d).ops_changed_tick();
      if (!done) fail_step(d, "ops_changed_tick", done.error().message);
    }
    if (!any) return;
  }
}

// Mailboxes are left out on purpose: their mail waits for a device to connect, and no step of
// run() could move it.
bool DeckCarrier::anything_pending() const {
  if (!deliveries_.empty() || !answers_.empty() || !reconnects_.empty()) return true;
  return std::any_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return !n->outbox.empty(); });
}

void DeckCarrier::run(uint64_t max_steps) {
  // Notices raised before the call may produce sends, so they are handled before the first check
  // for pending work.
  drain_notices();
  for (uint64_t step = 0; step < max_steps && anything_pending(); ++step) {
    std::vector<size_t> senders;
    for (size_t d = 0; d < nodes_.size(); ++d) {
      if (!nodes_[d]->outbox.empty()) senders.push_back(d);
    }
    // One of: the relay reads an envelope, delivers, answers, or a device
    // that lost a delivery reconnects.
    std::vector<int> kinds;
    // These four conditions match anything_pending, so `kinds` is never empty when pick is called.
    // Each kind present is equally likely, however long its queue: with 50 deliveries and 1
    // answer, the answer still has an even chance.
    if (!senders.empty()) kinds.push_back(0);
    if (!deliveries_.empty()) kinds.push_back(1);
    if (!answers_.empty()) kinds.push_back(2);
    if (!reconnects_.empty()) kinds.push_back(3);
    switch (kinds[pick(rng_, kinds.size())]) {
      case 0: take_envelope(senders[pick(rng_, senders.size())]); break;
      case 1: deliver(take_one(deliveries_)); break;
      case 2: answer(take_one(answers_)); break;
      default: {
        const size_t d = *reconnects_.begin();
        reconnects_.erase(reconnects_.begin());
        reconnect(d);
      }
    }
    drain_notices();
  }
  // Work left after the last step counts as a failure, so an endless exchange shows up as an error
  // and not as a hang.
  if (anything_pending()) failures.push_back(fmt::format("the carrier still had work after {} steps", max_steps));
}

void DeckCarrier::tick() {
  // Time moves before any device ticks, so the decks built below share the same `now`.
  now += tick_period;
  for (size_t d = 0; d < nodes_.size(); ++d) {
    DeckNode& n = *nodes_[d];
    if (!n.slot || !n.slot->engine) continue;
    dispatch(d, n.engine().on_tick(), "engine tick");
    Status ticked = deck(d).ops_tick();
    if (!ticked) fail_step(d, "ops_tick", ticked.error().message);
    dispatch(d, deck(d).reverify_tick(), "reverify tick");
    Result<engine::Outputs> hello = deck(d).reconcile_tick();
    if (!hello) fail_step(d, "reconcile_tick", hello.error().message);
    else dispatch(d, std::move(*hello), "reconcile tick");
  }
  // Traffic runs only after all devices have ticked, so their sends can interleave.
  run();
}

bool DeckCarrier::settle(int max_ticks) {
  // The faults and the answer rule stay cleared after settle returns; a test that wants them again
  // must set them again.
  faults = CarrierFaults{};
  answer_rule = nullptr;
  // All sessions close before any opens, so no device keeps an old one. The second loop also
  // connects devices the test had left offline, provided they have an engine.
  for (size_t d = 0; d < nodes_.size(); ++d) relay_down(d);
  for (size_t d = 0; d < nodes_.size(); ++d) relay_up(d);
  run();
  int quiet = 0;
  for (int t = 0; t < max_ticks && ok(); ++t) {
    const int64_t before = stats.envelopes;
    tick();
    // Quiet means that no envelope was read during a tick, and two such ticks in a row are
    // required. With totals of 40, 42, 42, 42 the count goes 0, 1, 2 and settle returns on the
    // third tick.
    quiet = stats.envelopes == before ? quiet + 1 : 0;
    if (quiet >= 2) return ok();
  }
  failures.push_back(fmt::format("no quiet after {} ticks", max_ticks));
  return false;
}

}  // namespace quorvel::testing
