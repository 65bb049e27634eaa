// Pairing slots: an authenticated device opens one (a random number from 0
// to 999,999,999, alive for pair_slot_life), one other connection joins it
// without signing in, the two exchange PairMsgs through it, and it ends
// when either side closes it or goes away, or when its time runs out. A
// slot is joined once and registers at most one device.
//
// Joining needs no sign-in, so it is bounded: a connection joins one slot
// in its life and is closed after pair_join_failures_per_conn refused
// joins, one source address has pair_join_failures_per_address refused
// joins a window, and a device has at most pair_slots_per_device slots
// open.
//
// On a node of several, the slot's row in the shared database hands out
// the number and settles the one join; the two sides may be on different
// nodes, which then pass joins, messages and ends to each other as events.
// The opener's node expires the slot.
#include <sodium.h>

#include <cstdio>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;

constexpr uint32_t kSlotNumbers = 1'000'000'000;
// A number in use is drawn again; with a billion numbers a few draws
// always suffice, so running out means the database is failing.
constexpr int kSlotDraws = 16;

void refuse_slot(HubState& s, ConnId id) {
  send_err(s, id, "bad_slot", "No pairing waits under this code, or it has ended.");
}

// A PairJoin that found no slot to join: counted for its connection, which
// is closed at its limit, and for its source address.
void refuse_join(HubState& s, ConnId id) {
  Conn* conn = find_conn(s, id);
  if (conn == nullptr) return;
  if (auto it = s.join_failures.find(conn->source); it != s.join_failures.end()) ++it->second.count;
  refuse_slot(s, id);
  if (++conn->join_failures >= s.settings.pair_join_failures_per_conn) s.links.close(id, CloseCode::Policy);
}

// Whether a PairJoin of the connection may be tried; otherwise it has been
// answered. The source address gets its entry here, before the try, so
// that the table's bound holds however many joins are in flight.
bool may_try_join(HubState& s, Conn& conn) {
  if (conn.joined) {
    send_err(s, conn.id, "bad_request", "This connection has joined a pairing already.");
    return false;
  }
  const SteadyTime now = std::chrono::steady_clock::now();
  auto it = s.join_failures.find(conn.source);
  if (it != s.join_failures.end() && now - it->second.since >= s.settings.pair_join_address_window) {
    it->second = JoinFailures{now, 0};
  }
  if (it == s.join_failures.end()) {
    if (s.join_failures.size() >= s.settings.pair_join_addresses) {
      send_err(s, conn.id, "busy", "The server is taking too many pairing codes at once; try again in a minute.");
      return false;
    }
    s.join_failures.emplace(conn.source, JoinFailures{now, 0});
    return true;
  }
  if (it->second.count >= s.settings.pair_join_failures_per_address) {
    send_err(s, conn.id, "busy", "Too many wrong pairing codes came from this address; try again in a minute.");
    return false;
  }
  return true;
}

void refuse_open(HubState& s, ConnId id) {
  send_err(s, id, "busy", "This device has as many pairings open as it may; close one first.");
}

constexpr const char kBusyPairing[] = "The other device of the pairing is not keeping up; try again.";

Side here(const HubState& s, ConnId id) { return Side{self_node(s), id}; }

// The other side of the slot, when `side` is one of its two sides.
std::optional<Side> other_side(const Slot& slot, const Side& side) {
  if (slot.opener == side) return slot.joiner;
  if (slot.joiner == side) return slot.opener;
  return std::nullopt;
}

bool is_side(const Slot& slot, const Side& side) { return slot.opener == side || slot.joiner == side; }

void tell_side(HubState& s, uint64_t number, const Side& side, PairEvent event) {
  if (side.node == self_node(s)) {
    send_msg(s, side.conn, ServerMsg{ServerMsg::PairPeer{event}});
    return;
  }
  post_event(s, {.to_node = side.node, .kind = nodes::EventKind::PairEnd, .from_node = self_node(s),
                 .conn = side.conn, .ref = number, .flag = event == PairEvent::Closed});
}

// On a node of several, the database's claim of a slot this node opened
// is given up.
void forget_slot_row(HubState& s, uint64_t number) {
  if (s.node) on_nodes_later(s, [&s, number] { return s.node->link.nodes.drop_slot(number); });
}

// Removes the slot from both sides and tells the one that is not `gone`.
void end_slot(HubState& s, uint64_t number, std::optional<Side> gone, PairEvent event) {
  auto it = s.slots.find(number);
  if (it == s.slots.end()) return;
  Slot slot = it->second;
  s.slots.erase(it);
  for (std::optional<Side> side : {std::optional<Side>(slot.opener), slot.joiner}) {
    if (!side) continue;
    if (side->node == self_node(s)) {
      if (Conn* conn = find_conn(s, side->conn)) conn->slots.erase(number);
    }
    if (side != gone) tell_side(s, number, *side, event);
  }
  if (slot.opener.node == self_node(s)) {
    if (auto open = s.open_slots.find(slot.opener_device); open != s.open_slots.end() && --open->second == 0)
      s.open_slots.erase(open);
    forget_slot_row(s, number);
  }
}

// A slot number for the opener, or why there is none.
struct Drawn {
  std::optional<uint64_t> number;
  bool device_full = false;
};

// Draws a number no slot of this node uses; on a node of several, one that
// the shared database gives to this opener, which also counts the device's
// slots on every node.
boost::asio::awaitable<Drawn> draw_slot(HubState& s, ConnId id, const std::string& device) {
  for (int draw = 0; draw < kSlotDraws; ++draw) {
    uint64_t number = randombytes_uniform(kSlotNumbers);
    if (s.slots.contains(number)) continue;
    if (!s.node) co_return Drawn{number};
    nodes::NodeId self = self_node(s);
    Millis life = s.settings.pair_slot_life;
    uint32_t limit = s.settings.pair_slots_per_device;
    nodes::Claim claim = stored_value(co_await on_nodes(
        s, [&] { return s.node->link.nodes.claim_slot(number, self, id, device, life, limit); }));
    if (claim == nodes::Claim::DeviceFull) co_return Drawn{std::nullopt, true};
    if (claim == nodes::Claim::Claimed) {
      if (!s.slots.contains(number)) co_return Drawn{number};
      // This node still holds a slot of the number whose row had expired
      // (its opener on another node): the claim is given back.
      forget_slot_row(s, number);
    }
  }
  co_return Drawn{};
}

void relay_pair_msg(HubState& s, const Side& from, const Side& to, uint64_t number, std::vector<uint8_t> blob) {
  if (to.node != self_node(s)) {
    if (!outbox_has_room(s, blob.size())) {
      send_err(s, from.conn, "busy", kBusyPairing);
      return;
    }
    post_event(s, {.to_node = to.node, .kind = nodes::EventKind::PairMsg, .from_node = from.node,
                   .from_conn = from.conn, .conn = to.conn, .ref = number, .blob = std::move(blob)});
    return;
  }
  Frame frame = encode_frame(ServerMsg{ServerMsg::PairMsg{number, std::move(blob)}});
  if (!has_room_for(s, to.conn, frame)) {
    if (from.node == self_node(s)) {
      send_err(s, from.conn, "busy", kBusyPairing);
    } else {
      post_event(s, {.to_node = from.node, .kind = nodes::EventKind::Err, .from_node = self_node(s),
                     .conn = from.conn, .code = "busy",
                     .blob = {std::begin(kBusyPairing), std::end(kBusyPairing) - 1}});
    }
    return;
  }
  s.links.send(to.conn, frame, nullptr);
}

}  // namespace

boost::asio::awaitable<void> on_pair_open(HubState& s, ConnId id) {
  Conn* opener = find_conn(s, id);
  if (!opener->authed) {
    send_err(s, id, "auth_required", "Sign in before opening a pairing.");
    co_return;
  }
  std::string device = opener->device;
  // Alone, this node holds every slot; with others, the database counts.
  if (!s.node) {
    auto open = s.open_slots.find(device);
    if (open != s.open_slots.end() && open->second >= s.settings.pair_slots_per_device) {
      refuse_open(s, id);
      co_return;
    }
  }
  Drawn drawn = co_await draw_slot(s, id, device);
  Conn* conn = find_conn(s, id);
  if (drawn.device_full) {
    if (conn != nullptr) refuse_open(s, id);
    co_return;
  }
  if (!drawn.number) throw std::runtime_error("no free pairing slot number was found");
  const uint64_t number = *drawn.number;
  if (conn == nullptr) {
    forget_slot_row(s, number);
    co_return;
  }
  s.slots.emplace(number, Slot{number, here(s, id), device, std::nullopt,
                               std::chrono::steady_clock::now() + s.settings.pair_slot_life, false});
  ++s.open_slots[device];
  conn->slots.insert(number);
  send_msg(s, id, ServerMsg{ServerMsg::PairSlot{number}});
}

boost::asio::awaitable<void> on_pair_join(HubState& s, ConnId id, ClientMsg::PairJoin msg) {
  const Side joiner = here(s, id);
  if (!may_try_join(s, *find_conn(s, id))) co_return;
  if (!s.node) {
    auto it = s.slots.find(msg.slot);
    if (it == s.slots.end() || it->second.joiner || it->second.opener == joiner ||
        it->second.expires <= std::chrono::steady_clock::now()) {
      refuse_join(s, id);
      co_return;
    }
    it->second.joiner = joiner;
    Conn* conn = find_conn(s, id);
    conn->joined = true;
    conn->slots.insert(msg.slot);
    send_msg(s, it->second.opener.conn, ServerMsg{ServerMsg::PairPeer{PairEvent::Joined}});
    co_return;
  }
  nodes::NodeId self = self_node(s);
  uint64_t number = msg.slot;
  auto opener = stored_value(co_await on_nodes(s, [&] { return s.node->link.nodes.join_slot(number, self, id); }));
  Conn* conn = find_conn(s, id);
  if (!opener) {
    refuse_join(s, id);
    co_return;
  }
  if (conn != nullptr) conn->joined = true;
  const Side opening{opener->node, opener->conn};
  if (opening.node == self) {
    auto it = s.slots.find(number);
    if (it == s.slots.end() || it->second.opener != opening || it->second.joiner) {
      // Ended here while the join was written: the database's row is stale.
      if (conn != nullptr) refuse_slot(s, id);
      co_return;
    }
    if (conn == nullptr) {
      end_slot(s, number, joiner, PairEvent::Left);
      co_return;
    }
    it->second.joiner = joiner;
    conn->slots.insert(number);
    send_msg(s, opening.conn, ServerMsg{ServerMsg::PairPeer{PairEvent::Joined}});
    co_return;
  }
  // The opener is on another node: it hears of the join, and of the
  // joiner's leaving when this connection has gone meanwhile. The slot's
  // time is kept by the opener's node.
  s.slots.emplace(number, Slot{number, opening, {}, joiner, SteadyTime::max(), false});
  post_event(s, {.to_node = opening.node, .kind = nodes::EventKind::PairJoined, .from_node = self,
                 .from_conn = id, .conn = opening.conn, .ref = number});
  if (conn == nullptr) {
    end_slot(s, number, joiner, PairEvent::Left);
    co_return;
  }
  conn->slots.insert(number);
}

void on_pair_msg(HubState& s, ConnId id, ClientMsg::PairMsg msg) {
  const Side from = here(s, id);
  auto it = s.slots.find(msg.slot);
  std::optional<Side> other = it == s.slots.end() ? std::nullopt : other_side(it->second, from);
  if (!other) {
    refuse_slot(s, id);
    return;
  }
  relay_pair_msg(s, from, *other, msg.slot, std::move(msg.blob));
}

void on_pair_close(HubState& s, ConnId id, const ClientMsg::PairClose& msg) {
  // Closing a slot that has ended already is quietly done: both sides may
  // give up at once.
  const Side side = here(s, id);
  auto it = s.slots.find(msg.slot);
  if (it == s.slots.end() || !is_side(it->second, side)) return;
  end_slot(s, msg.slot, side, PairEvent::Closed);
}

void drop_slots_of(HubState& s, Conn& conn) {
  std::vector<uint64_t> numbers(conn.slots.begin(), conn.slots.end());
  for (uint64_t number : numbers) end_slot(s, number, here(s, conn.id), PairEvent::Left);
}

void expire_slots(HubState& s, SteadyTime now) {
  std::vector<uint64_t> expired;
  for (const auto& [number, slot] : s.slots)
    if (slot.expires <= now) expired.push_back(number);
  for (uint64_t number : expired) end_slot(s, number, std::nullopt, PairEvent::Closed);
}

Slot* joined_slot_of(HubState& s, ConnId id) {
  Conn* conn = find_conn(s, id);
  if (conn == nullptr) return nullptr;
  for (uint64_t number : conn->slots) {
    auto it = s.slots.find(number);
    if (it != s.slots.end() && it->second.opener == here(s, id) && it->second.joiner && !it->second.registered)
      return &it->second;
  }
  return nullptr;
}

void on_pair_event(HubState& s, nodes::Event event) {
  auto it = s.slots.find(event.ref);
  const Side local{self_node(s), event.conn};
  const Side remote{event.from_node, event.from_conn};
  switch (event.kind) {
    case nodes::EventKind::PairJoined:
      if (it == s.slots.end() || it->second.opener != local || it->second.joiner) {
        // Ended here before the join arrived: the joiner hears so.
        tell_side(s, event.ref, remote, PairEvent::Left);
        return;
      }
      it->second.joiner = remote;
      send_msg(s, event.conn, ServerMsg{ServerMsg::PairPeer{PairEvent::Joined}});
      return;
    case nodes::EventKind::PairMsg:
      if (it == s.slots.end() || other_side(it->second, local) != std::optional<Side>(remote)) return;
      relay_pair_msg(s, remote, local, event.ref, std::move(event.blob));
      return;
    case nodes::EventKind::PairEnd:
      // The other side's node has forgotten the slot already: it is only
      // ended here, for the local side.
      if (it == s.slots.end() || !is_side(it->second, local)) return;
      end_slot(s, event.ref, other_side(it->second, local), event.flag ? PairEvent::Closed : PairEvent::Left);
      return;
    default:
      return;
  }
}

}  // namespace quorvel::relay
