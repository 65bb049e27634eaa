// Pairing slots: an authenticated device opens one (a random number from 0
// to 999,999,999, alive for pair_slot_life), one other connection joins it
// without signing in, the two exchange PairMsgs through it, and it ends
// when either side closes it or goes away, or when its time runs out. A
// slot is joined once and registers at most one device.
#include <sodium.h>

#include "hub/hub_state.h"

namespace quorvel::relay {

namespace {

using sync_proto::ClientMsg;
using sync_proto::PairEvent;
using sync_proto::ServerMsg;

constexpr uint32_t kSlotNumbers = 1'000'000'000;

void refuse_slot(HubState& s, ConnId id) {
  send_err(s, id, "bad_slot", "No pairing waits under this code, or it has ended.");
}

// The other side of the slot, when `id` is one of its two sides.
std::optional<ConnId> other_side(const Slot& slot, ConnId id) {
  if (slot.opener == id) return slot.joiner;
  if (slot.joiner == id) return slot.opener;
  return std::nullopt;
}

bool is_side(const Slot& slot, ConnId id) { return slot.opener == id || slot.joiner == id; }

// Removes the slot from both sides and tells the one that is not `gone`.
void end_slot(HubState& s, uint64_t number, std::optional<ConnId> gone, PairEvent event) {
  auto it = s.slots.find(number);
  if (it == s.slots.end()) return;
  Slot slot = it->second;
  s.slots.erase(it);
  for (std::optional<ConnId> side : {std::optional<ConnId>(slot.opener), slot.joiner}) {
    if (!side) continue;
    if (Conn* conn = find_conn(s, *side)) conn->slots.erase(number);
    if (side != gone) send_msg(s, *side, ServerMsg{ServerMsg::PairPeer{event}});
  }
}

}  // namespace

void on_pair_open(HubState& s, ConnId id) {
  Conn* conn = find_conn(s, id);
  if (!conn->authed) {
    send_err(s, id, "auth_required", "Sign in before opening a pairing.");
    return;
  }
  uint64_t number = 0;
  do {
    number = randombytes_uniform(kSlotNumbers);
  } while (s.slots.contains(number));
  s.slots.emplace(number, Slot{number, id, std::nullopt,
                               std::chrono::steady_clock::now() + s.settings.pair_slot_life, false});
  conn->slots.insert(number);
  send_msg(s, id, ServerMsg{ServerMsg::PairSlot{number}});
}

void on_pair_join(HubState& s, ConnId id, const ClientMsg::PairJoin& msg) {
  auto it = s.slots.find(msg.slot);
  if (it == s.slots.end() || it->second.joiner || it->second.opener == id ||
      it->second.expires <= std::chrono::steady_clock::now()) {
    refuse_slot(s, id);
    return;
  }
  it->second.joiner = id;
  find_conn(s, id)->slots.insert(msg.slot);
  send_msg(s, it->second.opener, ServerMsg{ServerMsg::PairPeer{PairEvent::Joined}});
}

void on_pair_msg(HubState& s, ConnId id, ClientMsg::PairMsg msg) {
  auto it = s.slots.find(msg.slot);
  std::optional<ConnId> other = it == s.slots.end() ? std::nullopt : other_side(it->second, id);
  if (!other) {
    refuse_slot(s, id);
    return;
  }
  Frame frame = encode_frame(ServerMsg{ServerMsg::PairMsg{msg.slot, std::move(msg.blob)}});
  if (s.links.queued_bytes(*other) + frame->size() > s.settings.queue_bytes) {
    send_err(s, id, "busy", "The other device of the pairing is not keeping up; try again.");
    return;
  }
  s.links.send(*other, frame, nullptr);
}

void on_pair_close(HubState& s, ConnId id, const ClientMsg::PairClose& msg) {
  // Closing a slot that has ended already is quietly done: both sides may
  // give up at once.
  auto it = s.slots.find(msg.slot);
  if (it == s.slots.end() || !is_side(it->second, id)) return;
  end_slot(s, msg.slot, id, PairEvent::Closed);
}

void drop_slots_of(HubState& s, Conn& conn) {
  std::vector<uint64_t> numbers(conn.slots.begin(), conn.slots.end());
  for (uint64_t number : numbers) end_slot(s, number, conn.id, PairEvent::Left);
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
    if (it != s.slots.end() && it->second.opener == id && it->second.joiner && !it->second.registered)
      return &it->second;
  }
  return nullptr;
}

}  // namespace quorvel::relay
