/*
 * Turns one target's work into frames, one at a time. prepare_next reads a draft from the front
 * range or the plan, draws a seq and records how the position would move; commit applies that move
 * and rollback forgets it. Because positions change only on commit, a frame that was not delivered
 * is read again from the same place. Both calls need the token of the frame in flight.
 */
#include "sync/ops_serve/peer_work.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <utility>

#include "base/bug.h"
#include "sync/ops_serve/log_reads.h"

namespace quorvel::sync::ops_serve {
namespace {

std::atomic<uint64_t> work_id_counter{0};

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A frame before its seq is drawn.
struct Draft {
  FrameSpec spec;
  Advance advance;
  std::string origin;
  std::vector<replay::RemoteOp> ops;
};

// An incomplete run must hold at least one op, since back() is read. If its last seq is 640, the
// plan resumes at 641; read_run refuses the largest int64, so the + 1 can't overflow.
Advance plan_advance(const std::string& origin, const Run& run) {
  if (run.complete) return CursorTo{CursorAfter{origin}};
  return CursorTo{CursorAt{origin, run.ops.back().origin_seq + 1}};
}

// The first seq the plan sends of `origin`; nullopt when the peer holds all.
std::optional<int64_t> plan_first_seq(const PendingReconcile& basis, const std::string& origin) {
  // A collapsed basis, or an origin the peer did not list, starts at 1; a watermark of 12 starts
  // at 13.
  const auto* map = std::get_if<PlanMap>(&basis);
  if (map == nullptr) return 1;
  auto entry = map->entries.find(origin);
  if (entry == map->entries.end()) return 1;
  if (entry->second == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return entry->second + 1;
}

Result<Draft> draft_from_plan(db::Connection& conn, const ActivePlan& plan) {
  const FromPlan spec{plan.cursor};
  if (const auto* at = std::get_if<CursorAt>(&plan.cursor)) {
    QV_ASSIGN(Run run, read_run(conn, at->origin, at->seq, plan.bound));
    // Reached when the previous run stopped exactly at the row limit with nothing behind it. The
    // empty frame still has to be committed to move the cursor past the origin.
    if (run.ops.empty()) return Draft{spec, CursorTo{CursorAfter{at->origin}}, at->origin, {}};
    Advance advance = plan_advance(at->origin, run);
    return Draft{spec, std::move(advance), at->origin, std::move(run.ops)};
  }
  std::optional<std::string> after;
  if (const auto* cursor_after = std::get_if<CursorAfter>(&plan.cursor))
    after = cursor_after->origin;
  // Caps the origins looked at per call, so a peer that is up to date can't make one call walk the
  // whole log. When the cap is hit, an empty frame carries the cursor past the last origin
  // examined.
  for (int examined = 0; examined < kOriginsPerPrepare; ++examined) {
    QV_ASSIGN(std::optional<std::string> origin, seek_origin_after(conn, after, plan.bound));
    if (!origin) return Draft{spec, PlanDone{}, after.value_or(std::string()), {}};
    if (auto first = plan_first_seq(plan.basis, *origin)) {
      QV_ASSIGN(Run run, read_run(conn, *origin, *first, plan.bound));
      if (!run.ops.empty()) {
        Advance advance = plan_advance(*origin, run);
        return Draft{spec, std::move(advance), *origin, std::move(run.ops)};
      }
    }
    after = std::move(origin);
  }
  return Draft{spec, CursorTo{CursorAfter{*after}}, *after, {}};
}

Result<Draft> draft_from_range(db::Connection& conn, const Range& range) {
  // Ranges read without a snapshot bound, so ops added since the Want are sent too. Only an empty
  // read ends a range: from 8 with ops up to 10, the first frame sends 8 to 10 and moves to 11,
  // and the next one is empty and finishes it.
  QV_ASSIGN(Run run, read_run(conn, range.origin, range.from, kNoBound));
  Advance advance =
      run.ops.empty() ? Advance{RangeDone{}} : Advance{RangeNext{run.ops.back().origin_seq + 1}};
  return Draft{FromRange{range.from}, std::move(advance), range.origin, std::move(run.ops)};
}

// Whether the next frame comes from the front range rather than the plan.
bool serves_range(const PeerWork& work) {
  // While both exist, ranges and plan take turns: range_turn is set once a range frame is
  // committed, which gives the plan the next frame. Without a plan the ranges go on regardless.
  return !work.ranges.empty() && (!work.plan || !work.range_turn);
}

}  // namespace

uint64_t next_work_id() {
  uint64_t current = work_id_counter.load();
  // A compare-and-swap loop instead of a plain add, so the counter stops at its maximum and never
  // wraps round to reuse an id. A failed exchange reloads `current`.
  do {
    if (current == std::numeric_limits<uint64_t>::max()) {
      raise_bug("work 身份发号器耗尽(2^64 次取号)");
    }
  } while (!work_id_counter.compare_exchange_weak(current, current + 1));
  return current;
}

// Makes the same choice as prepare_next, but returns a copy of the range or plan and changes
// nothing.
std::optional<NextRead> PeerWork::next_read() const {
  if (inflight || !has_work()) return std::nullopt;
  if (serves_range(*this)) return NextRead{work_id, ranges.front()};
  return NextRead{work_id, *plan};
}

Result<Prepared> PeerWork::prepare_next(db::Connection& conn) {
  if (inflight) return Prepared{Busy{}};
  if (!has_work()) return Prepared{Idle{}};
  const bool from_range = serves_range(*this);
  // If the read fails, nothing has changed yet: no seq is drawn and nothing is in flight, so the
  // call can be repeated.
  QV_ASSIGN(Draft draft,
            from_range ? draft_from_range(conn, ranges.front()) : draft_from_plan(conn, *plan));
  if (next_seq == std::numeric_limits<uint64_t>::max()) return fail("内部错:凭据发号器耗尽");
  const uint64_t seq = next_seq++;
  // The origin is copied here because the next line moves it into the frame.
  inflight = Inflight{std::move(draft.spec), std::move(draft.advance), seq, draft.origin};
  return Prepared{OpsFrame{std::move(draft.origin), std::move(draft.ops), Token{work_id, seq}}};
}

namespace {

Status check_token(const PeerWork& work, uint64_t given_work_id, uint64_t given_seq) {
  if (!work.inflight) return fail("内部错:没有在飞的那一笔");
  // Catches the token of an earlier frame, or of another PeerWork.
  if (given_work_id != work.work_id || given_seq != work.inflight->seq) {
    return fail(fmt::format("内部错:凭据对不上(凭据 work {}/seq {},在飞 work {}/seq {})",
                            given_work_id, given_seq, work.work_id, work.inflight->seq));
  }
  return {};
}

}  // namespace

Status PeerWork::commit(uint64_t given_work_id, uint64_t given_seq) {
  QV_TRY(check_token(*this, given_work_id, given_seq));
  Inflight done = std::move(*inflight);
  inflight.reset();
  if (const auto* range_spec = std::get_if<FromRange>(&done.spec)) {
    range_turn = true;
    // A collapse while the frame was out emptied the queues; nothing to move.
    if (ranges.empty() || ranges.front().origin != done.origin) return {};
    Range front = std::move(ranges.front());
    ranges.pop_front();
    // Example: a frame from 20 sent up to 29 while a new Want lowered the range to 5. Moving on to
    // 30 would lose 5 to 19, so the range stays at 5. With RangeDone and no lowering, the popped
    // range is simply not put back.
    if (front.from < range_spec->first_seq) {
      // A newer Want lowered it meanwhile: serve from there again.
      ranges.push_front(std::move(front));
    } else if (const auto* next = std::get_if<RangeNext>(&done.advance)) {
      front.from = next->seq;
      ranges.push_front(std::move(front));
    }
    return {};
  }
  range_turn = false;
  // OpsWorks starts plans only while nothing is in flight and may swap just the basis meanwhile,
  // so the cursor set here belongs to the plan the frame came from.
  if (!plan) raise_bug("在飞期间活动计划不可能被换掉");
  std::visit(Overloaded{[&](CursorTo& to) { plan->cursor = std::move(to.cursor); },
                        [&](PlanDone&) { plan.reset(); },
                        [](RangeNext&) { raise_bug("计划帧的推进不可能是区间推进"); },
                        [](RangeDone&) { raise_bug("计划帧的推进不可能是区间推进"); }},
             done.advance);
  return {};
}

Status PeerWork::rollback(uint64_t given_work_id, uint64_t given_seq) {
  QV_TRY(check_token(*this, given_work_id, given_seq));
  // Cursor, ranges and turn are untouched, so the next prepare_next serves the same source again
  // under a new seq, and the old token no longer matches.
  inflight.reset();
  return {};
}

}  // namespace quorvel::sync::ops_serve
