/*
 * Keeps the outstanding work of each target and limits how fast and how large it grows. Hellos
 * become a plan or a pending one, Wants are folded into the running plan's map or queued as
 * ranges, and on_tick releases what the gates held back. The calls that may take in a target check
 * its id, call ensure and refresh the stamp before they touch its state. When maps or ranges
 * outgrow their limits, the detail is dropped in favour of a rescan that sends origins from seq 1.
 */
#include "sync/ops_serve/ops_works.h"

#include <tuple>

#include "clock/ulid.h"
#include "sync/ops_serve/watermarks.h"

namespace quorvel::sync::ops_serve {
namespace {

bool valid_target(std::string_view target) {
  return target == kAllDevices || clock::is_canonical_device_id(target);
}

// No work of any kind, nothing in flight.
bool idle(const TargetState& state) {
  const PeerWork& work = state.work;
  return !work.plan && !work.pending && work.ranges.empty() && work.deferred.empty() &&
         !work.inflight;
}

// Idle, and no gate or cursor that a later message would still need.
bool idle_expired(const TargetState& state, uint64_t now) {
  return idle(state) && !state.hello_cursor && now >= state.want_gate && now >= state.plan_gate &&
         !state.online_boost;
}

void remove_idle_expired(OpsWorks& works, uint64_t now) {
  std::erase_if(works.targets,
                [now](const auto& entry) { return idle_expired(entry.second, now); });
}

// Only a map has a size that counts; an absent or collapsed basis is 0, which is why collapsing
// frees budget.
uint64_t map_load(const std::optional<PendingReconcile>& basis) {
  if (!basis) return 0;
  const auto* map = std::get_if<PlanMap>(&*basis);
  return map == nullptr ? 0 : map->size;
}

uint64_t load_of(const TargetState& state) {
  const PeerWork& work = state.work;
  return map_load(work.plan ? std::optional<PendingReconcile>(work.plan->basis) : std::nullopt) +
         map_load(work.pending);
}

// Maps count against one target's and everyone's budget; over either, the
// target falls back to full rescans, whose state is one cursor.
Admit admit_load(OpsWorks& works, const std::string& target) {
  // The target must already be in the map, or at() below throws. Only this target is collapsed,
  // even when the others hold most of the total.
  uint64_t own = 0;
  uint64_t others = 0;
  for (const auto& [id, state] : works.targets) (id == target ? own : others) += load_of(state);
  if (own <= kTargetMapBudget && own + others <= kTotalMapBudget) return Admit::Ok;
  PeerWork& work = works.targets.at(target).work;
  // Only the basis changes. The cursor stays, so a running plan goes on from where it is and sends
  // the origins still ahead from seq 1.
  if (work.plan) work.plan->basis = PlanCollapsed{};
  if (work.pending) work.pending = PlanCollapsed{};
  return Admit::Collapsed;
}

// Combines two reports so that neither loses an op: the lower watermark wins, and an origin
// missing from either map is dropped, which makes the plan send it from seq 1. {A:10, B:4} with
// {A:7, C:9} gives {A:7}, with B and C sent whole. A collapsed side stays collapsed, as a rescan
// already covers any map.
PendingReconcile merge_pending(std::optional<PendingReconcile> pending, PlanMap incoming) {
  if (!pending) return incoming;
  if (std::holds_alternative<PlanCollapsed>(*pending)) return PlanCollapsed{};
  const PlanMap& earlier = std::get<PlanMap>(*pending);
  PlanMap merged;
  for (const auto& [origin, watermark] : earlier.entries) {
    auto other = incoming.entries.find(origin);
    if (other != incoming.entries.end())
      merged.entries.emplace(origin, std::min(watermark, other->second));
  }
  merged.size = estimated_map_size(merged.entries);
  return merged;
}

// Callers make sure that no plan is active and no frame in flight. Starting spends the online
// boost and closes the gate, and the bound stays fixed for the whole walk.
void start_plan(TargetState& state, PendingReconcile basis, int64_t bound, uint64_t now) {
  state.online_boost = false;
  state.plan_gate = now + kPlanGateTicks;
  state.work.plan = ActivePlan{std::move(basis), CursorStart{}, bound};
}

const std::string* cursor_origin(const ReconcileCursor& cursor) {
  if (const auto* after = std::get_if<CursorAfter>(&cursor)) return &after->origin;
  if (const auto* at = std::get_if<CursorAt>(&cursor)) return &at->origin;
  return nullptr;
}

// The plan's walk has not reached `origin` yet, so folding a Want into its
// map serves it in order.
bool plan_before(const PeerWork& work, const std::string& origin) {
  if (!work.plan) return false;
  // The comparison is strict: an origin the cursor is in the middle of counts as reached, so a
  // Want for it becomes a range.
  if (const std::string* at = cursor_origin(work.plan->cursor); at != nullptr && !(*at < origin)) {
    return false;
  }
  if (!work.inflight || std::holds_alternative<FromRange>(work.inflight->spec)) return true;
  // The cursor moves only on commit, so a plan frame in flight is further along than the cursor
  // shows. With the cursor after A and a frame for C in flight, a Want for B comes too late for
  // the plan, while one for D can still join it.
  return work.inflight->origin < origin;
}

Range* find_range(std::deque<Range>& queue, const std::string& origin) {
  for (Range& range : queue) {
    if (range.origin == origin) return &range;
  }
  return nullptr;
}

}  // namespace

const char* admit_name(Admit admit) {
  switch (admit) {
    case Admit::Ok:
      return "Ok";
    case Admit::Collapsed:
      return "Collapsed";
    case Admit::Overload:
      return "Overload";
    case Admit::Malformed:
      return "Malformed";
  }
  return "?";
}

// Makes room in two steps: first it sweeps out idle targets with nothing left to remember, then it
// evicts the idle target with the oldest stamp, even if its gates or hello cursor are still set.
// Targets with work or a frame in flight are not evicted.
Admit OpsWorks::ensure(const std::string& target, uint64_t now) {
  if (targets.contains(target)) return Admit::Ok;
  if (targets.size() >= kMaxTargets) remove_idle_expired(*this, now);
  if (targets.size() >= kMaxTargets) {
    auto oldest = targets.end();
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      if (!idle(it->second)) continue;
      // Ids ascend in the map, so the first of equal stamps is the smallest id.
      if (oldest == targets.end() || it->second.stamp < oldest->second.stamp) oldest = it;
    }
    if (oldest == targets.end()) return Admit::Overload;
    targets.erase(oldest);
  }
  TargetState state;
  // Both gates open at the current tick, so a new target's first Hello or Want is not held back.
  state.want_gate = state.plan_gate = state.stamp = now;
  targets.emplace(target, std::move(state));
  return Admit::Ok;
}

Admitted OpsWorks::on_hello(const std::string& peer, PlanMap watermarks, int64_t bound,
                            uint64_t now) {
  if (!valid_target(peer)) return {false, Admit::Malformed};
  if (ensure(peer, now) == Admit::Overload) return {false, Admit::Overload};
  TargetState& state = targets.at(peer);
  state.stamp = now;
  const bool had_work = state.work.has_work();
  // An earlier pending map is merged in first, so a Hello that starts a plan at once also covers
  // the one that was waiting.
  PendingReconcile merged = merge_pending(std::move(state.work.pending), std::move(watermarks));
  state.work.pending.reset();
  if (!state.work.inflight && !state.work.plan && (now >= state.plan_gate || state.online_boost)) {
    start_plan(state, std::move(merged), bound, now);
  } else {
    // Held until on_tick finds the target without a plan or a frame in flight, and the gate open
    // or boosted.
    state.work.pending = std::move(merged);
  }
  // Measured after the map is stored, so the new load counts; a plan started just above may be
  // collapsed here.
  const Admit admit = admit_load(*this, peer);
  return {!had_work && state.work.has_work(), admit};
}

Admitted OpsWorks::on_want(const std::string& target, const std::string& origin, int64_t from_seq,
                           uint64_t now) {
  if (!valid_target(target) || !clock::is_canonical_device_id(origin) || from_seq < 1) {
    return {false, Admit::Malformed};
  }
  if (ensure(target, now) == Admit::Overload) return {false, Admit::Overload};
  TargetState& state = targets.at(target);
  state.stamp = now;
  PeerWork& work = state.work;
  const bool had_work = work.has_work();
  auto answer = [&](Admit admit) { return Admitted{!had_work && work.has_work(), admit}; };

  // The waiting rescan will send this origin from seq 1, so the Want needs no entry of its own.
  if (work.pending && std::holds_alternative<PlanCollapsed>(*work.pending))
    return answer(Admit::Ok);
  if (plan_before(work, origin)) {
    if (auto* map = std::get_if<PlanMap>(&work.plan->basis)) {
      auto [entry, inserted] = map->entries.emplace(origin, from_seq - 1);
      // A Want from seq n means a watermark of n - 1: with 12 in the map, a Want from 8 lowers it
      // to 7 and the plan starts at 8. A collapsed basis needs no change, since it starts at 1
      // anyway.
      if (!inserted) entry->second = std::min(entry->second, from_seq - 1);
      map->size = estimated_map_size(map->entries);
    }
    return answer(admit_load(*this, target));
  }
  Range* same = find_range(work.ranges, origin);
  if (same == nullptr) same = find_range(work.deferred, origin);
  if (same != nullptr) {
    // The range may have a frame in flight; commit compares the start with that frame's first seq
    // and goes back if it was lowered.
    same->from = std::min(same->from, from_seq);
    return answer(Admit::Ok);
  }
  // Too many ranges are traded for one rescan, which also covers the Want at hand. The rescan is
  // only pending here and is started by on_tick or a Hello. A range frame already in flight stays
  // out, and commit copes with the emptied queue.
  if (work.ranges.size() + work.deferred.size() >= kMaxRanges) {
    work.ranges.clear();
    work.deferred.clear();
    work.pending = PlanCollapsed{};
    return answer(Admit::Collapsed);
  }
  // For a single device, one new range per tick goes straight in. Of two Wants for different
  // origins at tick 5, the first sets the gate to 6 and the second waits in `deferred` until
  // on_tick(6). The broadcast target is not held back.
  if (target == kAllDevices) {
    work.ranges.push_back(Range{origin, from_seq});
  } else if (now >= state.want_gate) {
    state.want_gate = now + 1;
    work.ranges.push_back(Range{origin, from_seq});
  } else {
    work.deferred.push_back(Range{origin, from_seq});
  }
  return answer(Admit::Ok);
}

Admitted OpsWorks::on_peer_online(const std::string& peer, uint64_t now) {
  if (!valid_target(peer)) return {false, Admit::Malformed};
  if (ensure(peer, now) == Admit::Overload) return {false, Admit::Overload};
  TargetState& state = targets.at(peer);
  state.stamp = now;
  // Needed only while the gate is closed; it lets the next Hello or tick start one plan early.
  if (now < state.plan_gate) state.online_boost = true;
  return {false, Admit::Ok};
}

void OpsWorks::on_tick(uint64_t now, int64_t bound) {
  for (auto& [id, state] : targets) {
    PeerWork& work = state.work;
    if (now >= state.want_gate && !work.deferred.empty()) {
      state.want_gate = now + 1;
      while (!work.deferred.empty()) {
        Range range = std::move(work.deferred.front());
        work.deferred.pop_front();
        Range* same = find_range(work.ranges, range.origin);
        // The range was popped first, so this search can't find the range itself.
        if (same == nullptr) same = find_range(work.deferred, range.origin);
        if (same != nullptr) {
          same->from = std::min(same->from, range.from);
        } else {
          work.ranges.push_back(std::move(range));
        }
      }
    }
    if (now >= state.plan_gate) {
      state.online_boost = false;
    } else if (!state.online_boost) {
      // Skips only the plan start below; the deferred ranges were handled before it.
      continue;
    }
    if (!work.plan && !work.inflight && work.pending) {
      PendingReconcile basis = std::move(*work.pending);
      work.pending.reset();
      start_plan(state, std::move(basis), bound, now);
    }
  }
  // Runs after the loop, because erasing entries inside it would invalidate the iterator in use.
  remove_idle_expired(*this, now);
}

// The pointer leads into the map entry, so it holds only until the target is erased: use it under
// the same lock, before a tick or another ensure.
std::optional<std::string>* OpsWorks::hello_cursor(const std::string& target, uint64_t now) {
  if (!valid_target(target)) return nullptr;
  if (ensure(target, now) == Admit::Overload) return nullptr;
  TargetState& state = targets.at(target);
  state.stamp = now;
  return &state.hello_cursor;
}

UnknownNote OpsWorks::note_unknown(const std::string& target, uint64_t generation) {
  auto found = targets.find(target);
  if (found == targets.end()) return UnknownNote::Absent;
  TargetState& state = found->second;
  // The first report only records the generation; a reset takes a later one. After 3 is recorded,
  // another 3 changes nothing and 4 clears the work, including the record of a frame in flight.
  // The gates and the hello cursor stay.
  if (!state.unknown_since) {
    state.unknown_since = generation;
    return UnknownNote::Unchanged;
  }
  if (generation <= *state.unknown_since) return UnknownNote::Unchanged;
  state.unknown_since = generation;
  state.work = PeerWork{};
  return UnknownNote::Reset;
}

void OpsWorks::yield_relay(const std::string& target) {
  if (auto found = targets.find(target); found != targets.end()) found->second.relay_yield = true;
}

void OpsWorks::clear_relay_yields() {
  for (auto& [id, state] : targets) state.relay_yield = false;
}

std::optional<std::string> OpsWorks::next_runnable_after(
    const std::optional<std::string>& after) const {
  auto runnable = [](const TargetState& state) {
    return state.work.has_work() && !state.work.inflight && !state.relay_yield;
  };
  // upper_bound works even if `after` has been erased meanwhile. With B and D runnable, B leads to
  // D and D wraps round to B; if only B is runnable, B follows itself.
  auto start = after ? targets.upper_bound(*after) : targets.begin();
  for (auto it = start; it != targets.end(); ++it) {
    if (runnable(it->second)) return it->first;
  }
  for (auto it = targets.begin(); it != start; ++it) {
    if (runnable(it->second)) return it->first;
  }
  return std::nullopt;
}

std::vector<std::string> OpsWorks::idle_runnable_targets() const {
  std::vector<std::string> ids;
  for (const auto& [id, state] : targets) {
    if (state.work.has_work() && !state.work.inflight) ids.push_back(id);
  }
  return ids;
}

PeerWork* OpsWorks::work_of(std::string_view target) {
  auto found = targets.find(target);
  return found == targets.end() ? nullptr : &found->second.work;
}

}  // namespace quorvel::sync::ops_serve
