// The works' bookkeeping over ticks: taking targets in and evicting them,
// Hellos and their merging, Wants and their queues, the gates, the admission
// budgets, unknown devices and the round robin. No op log is read here.
#include "sync/ops_serve/ops_works.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/remote_ops.h"
#include "sync/ops_serve/watermarks.h"

namespace quorvel::sync::ops_serve {
namespace {

using testing::device_id;

// The 26-character canonical id number `n` (0 to 1023), for tables of many targets.
std::string peer(int n) {
  // The digits are in ascending character order, so ids sort as their numbers do. The eviction
  // case with equal stamps relies on that.
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  // The number is written in base 32 over the last two places: 100 is 3 * 32 + 4, so peer(100)
  // ends in "34".
  id[24] = kDigits[(n / 32) % 32];
  id[25] = kDigits[n % 32];
  id[0] = '1';
  return id;
}

PlanMap map_of(Watermarks entries) { return PlanMap{entries, estimated_map_size(entries)}; }
// No entries, but a claimed size: the budgets can be reached to the byte without building maps
// that large.
PlanMap map_sized(uint64_t size) { return PlanMap{{}, size}; }

// False both when nothing is pending and when a map is pending.
bool collapsed(const std::optional<PendingReconcile>& basis) {
  return basis && std::holds_alternative<PlanCollapsed>(*basis);
}

TEST(OpsWorksMalformed, RefusesBadIdsAndSeqsWithoutTakingTheTargetIn) {
  struct Case {
    std::string target, origin;
    int64_t from_seq;
    Admit expected;
  } cases[] = {
      {"*", device_id('A'), 1, Admit::Ok},
      {device_id('B'), device_id('A'), 1, Admit::Ok},
      {device_id('B'), device_id('A'), 0, Admit::Malformed},
      {device_id('B'), device_id('A'), -4, Admit::Malformed},
      {device_id('B'), "0aaaaaaaaaaaaaaaaaaaaaaaaa", 1, Admit::Malformed},
      {device_id('B'), "*", 1, Admit::Malformed},
      {"**", device_id('A'), 1, Admit::Malformed},
      {"", device_id('A'), 1, Admit::Malformed},
  };
  // A new OpsWorks per row, so the check on the target table sees the effect of this one call. The
  // rows show that "*" is accepted as a target but not as an origin, and that seqs start at 1.
  for (const auto& c : cases) {
    OpsWorks works;
    EXPECT_EQ(works.on_want(c.target, c.origin, c.from_seq, 0).admit, c.expected)
        << c.target << " " << c.origin << " " << c.from_seq;
    // Admission and presence must agree: a refused call may not leave an empty target behind,
    // since that would use up one of the limited places.
    EXPECT_EQ(works.targets.contains(c.target), c.expected == Admit::Ok) << c.target;
  }
  OpsWorks works;
  EXPECT_EQ(works.on_hello("bad", map_of({}), 0, 0).admit, Admit::Malformed);
  EXPECT_EQ(works.on_peer_online("bad", 0).admit, Admit::Malformed);
  // This call returns a pointer to the cursor, so a bad id is reported as null and not as an Admit
  // value.
  EXPECT_EQ(works.hello_cursor("bad", 0), nullptr);
  EXPECT_TRUE(works.targets.empty());
  EXPECT_STREQ(admit_name(Admit::Collapsed), "Collapsed");
}

TEST(OpsWorksEnsure, TheSixtyFifthTargetNeedsAnIdleOneToMakeRoom) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, uint64_t>>
        idle_targets;                     // (peer number, stamp), with a hello cursor
    std::optional<int> expected_evicted;  // nullopt: Overload
  } cases[] = {
      {"all 64 have work", {}, std::nullopt},
      {"the oldest stamp goes", {{10, 5}, {20, 3}, {30, 4}}, 20},
      {"on equal stamps the smallest id goes", {{30, 3}, {10, 3}, {20, 3}}, 10},
  };
  for (const auto& c : cases) {
    OpsWorks works;
    std::set<int> idle_numbers;
    // The idle targets go in first with their own stamps; the loop below then fills the remaining
    // places with targets that have work and so cannot be evicted.
    for (const auto& [n, stamp] : c.idle_targets) {
      *works.hello_cursor(peer(n), stamp) = device_id('Z');  // idle, but not expired
      idle_numbers.insert(n);
    }
    // The loop counts targets, not numbers. With three idle numbers already in, it adds 61 more
    // and stops with peers 0 to 63 present, which leaves peer(100) as a new one.
    for (int n = 0; works.targets.size() < kMaxTargets; ++n) {
      if (idle_numbers.contains(n)) continue;
      ASSERT_EQ(works.on_want(peer(n), device_id('A'), 1, 0).admit, Admit::Ok);
    }
    const Admitted answer = works.on_want(peer(100), device_id('A'), 1, 9);
    if (!c.expected_evicted) {
      EXPECT_EQ(answer.admit, Admit::Overload) << c.name;
      // A refusal must not half admit the newcomer.
      EXPECT_FALSE(works.targets.contains(peer(100))) << c.name;
      continue;
    }
    EXPECT_EQ(answer.admit, Admit::Ok) << c.name;
    EXPECT_TRUE(works.targets.contains(peer(100))) << c.name;
    EXPECT_EQ(works.targets.size(), kMaxTargets) << c.name;
    // Just one idle target makes room. With stamps 5, 3 and 4 for peers 10, 20 and 30, peer 20
    // goes and the other two stay.
    for (const auto& [n, stamp] : c.idle_targets) {
      EXPECT_EQ(works.targets.contains(peer(n)), n != *c.expected_evicted) << c.name << " " << n;
    }
  }
}

TEST(OpsWorksEnsure, IdleExpiredTargetsAreAllSweptFirst) {
  OpsWorks works;
  for (int n = 0; n < 60; ++n) works.on_want(peer(n), device_id('A'), 1, 0);
  // These four have neither work nor a hello cursor, which is what separates them from the idle
  // targets of the test above.
  for (int n = 60; n < 64; ++n) works.on_peer_online(peer(n), 0);  // idle and expired
  EXPECT_EQ(works.on_want(peer(100), device_id('A'), 1, 1).admit, Admit::Ok);
  // 64 targets, less the 4 swept, plus the new one. Evicting a single target to make room would
  // leave 64.
  EXPECT_EQ(works.targets.size(), 61u);
}

TEST(OpsWorksWant, DeferredWantsMoveOneTickLaterAndMerge) {
  OpsWorks works;
  const std::string p = device_id('P'), a = device_id('A'), b = device_id('B'), c = device_id('C');
  struct Step {
    std::string what;
    std::string origin;  // empty: a tick
    int64_t from;
    uint64_t now;
    std::string expected_ranges;  // "origin-letter:from" joined by spaces
    std::string expected_deferred;
  } steps[] = {
      {"first Want goes straight in", a, 5, 10, "A:5", ""},
      {"second in the same tick waits", b, 7, 10, "A:5", "B:7"},
      {"third too", c, 2, 10, "A:5", "B:7 C:2"},
      {"a lower Want for a waiting origin lowers it", b, 3, 10, "A:5", "B:3 C:2"},
      {"a higher Want for an active origin changes nothing", a, 9, 10, "A:5", "B:3 C:2"},
      {"the tick of the same number keeps them waiting", "", 0, 10, "A:5", "B:3 C:2"},
      {"the next tick moves them in order", "", 0, 11, "A:5 B:3 C:2", ""},
      {"the gate is closed again for this tick", a, 1, 12, "A:1 B:3 C:2", ""},
  };
  auto show = [](const std::deque<Range>& queue) {
    std::string text;
    for (const auto& range : queue) {
      if (!text.empty()) text += ' ';
      text += range.origin.back();
      text += ':' + std::to_string(range.from);
    }
    return text;
  };
  // The rows share one OpsWorks, so each starts from the queues the row before it left. Their
  // order cannot be changed without working out the expected columns again.
  for (const auto& step : steps) {
    if (step.origin.empty()) {
      works.on_tick(step.now, 0);
    } else {
      EXPECT_EQ(works.on_want(p, step.origin, step.from, step.now).admit, Admit::Ok) << step.what;
    }
    const PeerWork& work = works.targets.at(p).work;
    EXPECT_EQ(show(work.ranges), step.expected_ranges) << step.what;
    EXPECT_EQ(show(work.deferred), step.expected_deferred) << step.what;
  }
  // The gate reads 12, the tick of the last Want. The plan gate in the Hello test counts
  // differently: it reads two past the tick in which a plan started.
  EXPECT_EQ(works.targets.at(p).want_gate, 12u);
}

TEST(OpsWorksWant, TheAllDevicesTargetNeverDefersAndWakesOnlyOnItsFirstWork) {
  OpsWorks works;
  std::vector<bool> wakes;
  // All three Wants come in tick 4, where an ordinary target would leave the second and third in
  // the deferred queue.
  for (char fill : {'A', 'B', 'C'}) wakes.push_back(works.on_want("*", device_id(fill), 1, 4).wake);
  EXPECT_EQ(wakes, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(works.targets.at("*").work.ranges.size(), 3u);
  EXPECT_TRUE(works.targets.at("*").work.deferred.empty());
}

TEST(OpsWorksWant, ASeventeenthOriginCollapsesUntilTheRescanStarts) {
  OpsWorks works;
  const std::string p = device_id('P');
  // All in tick 0, so one origin becomes active and fifteen wait. The limit of sixteen counts both
  // queues together.
  for (int n = 0; n < 16; ++n) ASSERT_EQ(works.on_want(p, peer(n), 1, 0).admit, Admit::Ok);
  EXPECT_EQ(works.on_want(p, peer(3), 1, 0).admit, Admit::Ok);  // same origin: merged
  EXPECT_EQ(works.on_want(p, peer(16), 1, 0).admit, Admit::Collapsed);
  PeerWork& work = works.targets.at(p).work;
  // The collapse empties both queues, because the pending full rescan will reach those origins
  // anyway.
  EXPECT_TRUE(work.ranges.empty());
  EXPECT_TRUE(work.deferred.empty());
  EXPECT_TRUE(collapsed(work.pending));

  // Nothing needs to be queued while a full rescan is pending, so the answer is Ok although no
  // range appears.
  EXPECT_EQ(works.on_want(p, peer(17), 1, 0).admit, Admit::Ok);  // ignored
  EXPECT_TRUE(work.ranges.empty() && work.deferred.empty());

  works.on_tick(1, 42);  // the full rescan starts
  ASSERT_TRUE(work.plan.has_value());
  EXPECT_TRUE(std::holds_alternative<PlanCollapsed>(work.plan->basis));
  // The bound is the snapshot rowid handed to the tick that starts the plan.
  EXPECT_EQ(work.plan->bound, 42);
  EXPECT_FALSE(work.pending.has_value());
  // A Collapsed plan still before the origin takes the Want as it is.
  EXPECT_EQ(works.on_want(p, peer(18), 1, 1).admit, Admit::Ok);
  EXPECT_TRUE(work.ranges.empty());
}

TEST(OpsWorksWant, FoldsIntoAMapPlanThatHasNotReachedTheOrigin) {
  OpsWorks works;
  const std::string p = device_id('P');
  works.on_hello(p, map_of({{device_id('A'), 4}, {device_id('C'), 9}}), 100, 0);
  PeerWork& work = works.targets.at(p).work;
  // Set by hand, as if the plan had already served everything up to B. Origins are walked in id
  // order, so C and D are still ahead while A and B are behind.
  work.plan->cursor = CursorAfter{device_id('B')};
  struct Case {
    std::string origin;
    int64_t from;
    std::optional<int64_t> expected_entry;  // nullopt: not folded (went to ranges)
  } cases[] = {
      {device_id('C'), 20, 9},            // min(9, 19)
      {device_id('C'), 5, 4},             // min(9, 4)
      {device_id('D'), 3, 2},             // inserted as from - 1
      {device_id('B'), 1, std::nullopt},  // the walk is past B
      {device_id('A'), 1, std::nullopt},
  };
  // The rows build on each other: the second finds the 9 that the first left. An entry is the last
  // seq the peer holds, so a Want from 5 means a watermark of 4, and the smaller value wins.
  for (const auto& c : cases) {
    works.on_want(p, c.origin, c.from, 5);
    const auto& entries = std::get<PlanMap>(work.plan->basis).entries;
    if (c.expected_entry) {
      ASSERT_TRUE(entries.contains(c.origin)) << c.origin;
      EXPECT_EQ(entries.at(c.origin), *c.expected_entry) << c.origin;
    } else {
      // Both queues are searched, because the Wants for B and A come in the same tick and only one
      // can go straight in. Looking for A in the map would prove nothing, as the Hello put it
      // there.
      auto queued = [&](const std::deque<Range>& queue) {
        return std::any_of(queue.begin(), queue.end(),
                           [&](const Range& r) { return r.origin == c.origin; });
      };
      EXPECT_TRUE(queued(work.ranges) || queued(work.deferred)) << c.origin;
    }
  }
  const auto& plan_map = std::get<PlanMap>(work.plan->basis);
  // Folding D in made the map larger. The size has to follow, since the admission budgets are
  // counted from it.
  EXPECT_EQ(plan_map.size, estimated_map_size(plan_map.entries));
}

TEST(OpsWorksHello, PlanGateOnlineBoostAndMerging) {
  OpsWorks works;
  const std::string p = device_id('P'), a = device_id('A'), b = device_id('B'), c = device_id('C');
  Admitted first = works.on_hello(p, map_of({{a, 1}}), 10, 0);
  EXPECT_TRUE(first.wake);
  PeerWork& work = works.targets.at(p).work;
  ASSERT_TRUE(work.plan.has_value());
  // A plan that starts in tick 0 closes the gate until tick 2.
  EXPECT_EQ(works.targets.at(p).plan_gate, 2u);

  // Two Hellos while the plan runs: only common origins, at the smaller watermark.
  EXPECT_FALSE(works.on_hello(p, map_of({{a, 5}, {b, 2}, {c, 7}}), 11, 0).wake);
  works.on_hello(p, map_of({{b, 9}, {c, 3}}), 12, 1);
  ASSERT_TRUE(work.pending.has_value());
  // b is min(2, 9) and c is min(7, 3). a is missing from the second map, so it is dropped and will
  // be served from 1; keeping its 5 could skip ops the peer does not have.
  EXPECT_EQ(std::get<PlanMap>(*work.pending).entries, (Watermarks{{b, 2}, {c, 3}}));
  EXPECT_EQ(std::get<PlanMap>(*work.pending).size, estimated_map_size({{b, 2}, {c, 3}}));

  // The plan ends; the pending one waits for the gate (tick 2), not for tick 1.
  work.plan.reset();
  works.on_tick(1, 20);
  EXPECT_FALSE(work.plan.has_value());
  works.on_tick(2, 21);
  ASSERT_TRUE(work.plan.has_value());
  // The plan takes the bound of the tick that started it, not the 11 or 12 of the Hellos it was
  // merged from.
  EXPECT_EQ(work.plan->bound, 21);
  EXPECT_EQ(works.targets.at(p).plan_gate, 4u);

  // With the gate closed an online notice lets the next Hello start at once.
  work.plan.reset();
  // Tick 3 is before the gate at 4, so this Hello is only left pending.
  works.on_hello(p, map_of({}), 30, 3);
  EXPECT_FALSE(work.plan.has_value());
  // Cleared by hand, so that the next Hello has to start a plan on its own and does not merge with
  // this one.
  work.pending.reset();
  works.on_peer_online(p, 3);
  EXPECT_TRUE(works.targets.at(p).online_boost);
  EXPECT_TRUE(works.on_hello(p, map_of({}), 31, 3).wake);
  ASSERT_TRUE(work.plan.has_value());
  EXPECT_EQ(work.plan->bound, 31);
  // The boost is used up by the start it allowed, and the gate moves on from that start: 3 + 2 =
  // 5.
  EXPECT_FALSE(works.targets.at(p).online_boost);
  EXPECT_EQ(works.targets.at(p).plan_gate, 5u);

  // A boost also lets a tick start a pending plan before the gate.
  works.on_hello(p, map_of({}), 32, 4);  // pending
  work.plan.reset();
  works.on_peer_online(p, 4);
  // Tick 4 is still before the gate at 5; without the boost the pending plan would have to wait.
  works.on_tick(4, 33);
  ASSERT_TRUE(work.plan.has_value());
  EXPECT_EQ(work.plan->bound, 33);

  // An online notice with the gate open sets nothing.
  works.on_peer_online(p, 9);
  // A Hello could start at once here anyway, so there is nothing for a boost to do.
  EXPECT_FALSE(works.targets.at(p).online_boost);
}

TEST(OpsWorksHello, APendingFullRescanSwallowsLaterMaps) {
  OpsWorks works;
  const std::string p = device_id('P');
  works.on_hello(p, map_of({}), 1, 0);
  PeerWork& work = works.targets.at(p).work;
  // The Hello above has started a plan, so the next one goes to the pending place, where it meets
  // this full rescan.
  work.pending = PlanCollapsed{};
  works.on_hello(p, map_of({{device_id('A'), 3}}), 2, 0);
  // Replacing the rescan with the later map would skip ops that the rescan still owes.
  EXPECT_TRUE(collapsed(work.pending));
}

TEST(OpsWorksAdmission, MapBudgetsPerTargetAndInTotal) {
  struct Case {
    std::string name;
    std::vector<uint64_t> others;  // map sizes already held by other targets
    std::vector<uint64_t> own;     // sizes of this target's Hellos, in order
    Admit expected;
  } cases[] = {
      {"exactly 65,536 stays", {}, {65'536}, Admit::Ok},
      {"one byte more collapses", {}, {65'537}, Admit::Collapsed},
      {"plan and pending add up", {}, {40'000, 30'000}, Admit::Collapsed},
      {"exactly 1,048,576 in total stays", std::vector<uint64_t>(15, 65'536), {65'536}, Admit::Ok},
      {"one byte over the total collapses",
       std::vector<uint64_t>(16, 65'536),
       {1},
       Admit::Collapsed},
  };
  // One target may hold 65,536 bytes over its plan and pending map together, and all targets
  // 1,048,576, which is sixteen full targets. In the fourth row fifteen others and this one reach
  // that exactly; in the fifth sixteen others already hold it all, so a single byte is too much.
  for (const auto& c : cases) {
    OpsWorks works;
    for (size_t i = 0; i < c.others.size(); ++i) {
      ASSERT_EQ(works.on_hello(peer(static_cast<int>(i)), map_sized(c.others[i]), 0, 0).admit,
                Admit::Ok)
          << c.name;
    }
    const std::string p = device_id('P');
    Admit last = Admit::Ok;
    // Only the last answer counts. In the third row 40,000 starts the plan, then 30,000 would be
    // pending beside it, and 70,000 is over the target's budget.
    for (uint64_t size : c.own) last = works.on_hello(p, map_sized(size), 0, 0).admit;
    EXPECT_EQ(last, c.expected) << c.name;
    const PeerWork& work = works.targets.at(p).work;
    if (c.expected == Admit::Collapsed) {
      // A collapse also turns the running plan into a full rescan, not just the map that arrived.
      // Only the row with two Hellos can have something pending, hence the check below.
      EXPECT_TRUE(std::holds_alternative<PlanCollapsed>(work.plan->basis)) << c.name;
      if (work.pending) {
        EXPECT_TRUE(collapsed(work.pending)) << c.name;
      }
    }
  }
}

TEST(OpsWorksTick, RemovesIdleExpiredTargetsOnly) {
  OpsWorks works;
  works.on_peer_online(device_id('A'), 0);
  *works.hello_cursor(device_id('B'), 0) = device_id('Z');
  works.on_want(device_id('C'), device_id('A'), 1, 0);
  // A has neither work nor a cursor and goes even in the tick it came in. B is kept by its hello
  // cursor and C by its work.
  works.on_tick(0, 0);
  EXPECT_FALSE(works.targets.contains(device_id('A')));
  EXPECT_TRUE(works.targets.contains(device_id('B')));
  EXPECT_TRUE(works.targets.contains(device_id('C')));
}

TEST(OpsWorksRoundRobin, WrapsAndSkipsYieldedAndBusyTargets) {
  OpsWorks works;
  const std::string a = device_id('A'), b = device_id('B'), c = device_id('C'), d = device_id('D');
  for (const auto& id : {a, b, c}) works.on_want(id, device_id('X'), 1, 0);
  works.on_peer_online(d, 0);  // no work
  struct Case {
    std::optional<std::string> after;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, a}, {a, b}, {b, c}, {c, a}, {d, a}, {"0", a},
  };
  // The start need not be runnable, or even a known target: d has no work and "0" is not in the
  // table, yet both give the next runnable id in order, wrapping to a.
  for (const auto& k : cases) {
    EXPECT_EQ(works.next_runnable_after(k.after), k.expected) << k.after.value_or("none");
  }
  works.yield_relay(a);
  // A frame in flight makes b busy. It is set by hand, as no op log is at hand to prepare one
  // from.
  works.targets.at(b).work.inflight = Inflight{FromRange{1}, RangeDone{}, 0, device_id('X')};
  EXPECT_EQ(works.next_runnable_after(c), c);  // wraps all the way round to itself
  EXPECT_EQ(works.next_runnable_after(std::nullopt), c);
  // Relay yields do not count here: a is listed although it has yielded. b is left out for its
  // frame and d for having no work.
  EXPECT_EQ(works.idle_runnable_targets(), (std::vector<std::string>{a, c}));
  works.clear_relay_yields();
  EXPECT_EQ(works.next_runnable_after(c), a);
}

TEST(OpsWorksUnknown, ResetsOnlyOnALargerGeneration) {
  OpsWorks works;
  const std::string p = device_id('P');
  // Noting an unknown device does not take it in as a target.
  EXPECT_EQ(works.note_unknown(p, 1), UnknownNote::Absent);
  works.on_want(p, device_id('A'), 1, 0);
  const uint64_t first_id = works.targets.at(p).work.work_id;
  struct Step {
    uint64_t generation;
    UnknownNote expected;
    uint64_t expected_stored;
  } steps[] = {
      {5, UnknownNote::Unchanged, 5},
      {5, UnknownNote::Unchanged, 5},
      {3, UnknownNote::Unchanged, 5},
      {6, UnknownNote::Reset, 6},
  };
  // The first generation seen is only stored, even though there was none before it. A smaller one
  // neither resets nor lowers the stored 5, and only the step from 5 to 6 resets.
  for (const auto& step : steps) {
    EXPECT_EQ(works.note_unknown(p, step.generation), step.expected) << step.generation;
    EXPECT_EQ(works.targets.at(p).unknown_since, step.expected_stored) << step.generation;
    if (step.expected != UnknownNote::Reset) {
      EXPECT_EQ(works.targets.at(p).work.work_id, first_id);
      EXPECT_EQ(works.targets.at(p).work.ranges.size(), 1u);
    }
  }
  const PeerWork& reset = works.targets.at(p).work;
  // A fresh work id means that the token of a frame prepared before the reset no longer matches
  // the new work.
  EXPECT_NE(reset.work_id, first_id);
  EXPECT_FALSE(reset.has_work());
}

TEST(OpsWorksLock, LockOpsGivesTheGuardedWorks) {
  SharedOpsWorks shared;
  {
    // The guard lives to the end of this block, and the mutex stays locked until then.
    auto works = lock_ops(shared);
    works->on_want("*", device_id('A'), 1, 0);
  }
  EXPECT_TRUE(shared.mutex.try_lock());
  // Without this unlock the lock_ops call below would wait for ever.
  shared.mutex.unlock();
  EXPECT_TRUE(lock_ops(shared)->targets.contains("*"));
}

}  // namespace
}  // namespace quorvel::sync::ops_serve
