// Preparing, committing and rolling back frames over a real op log: ranges
// re-queued and dropped, plans walking origins under their bound, tokens,
// and a stored payload no peer would accept.
#include "sync/ops_serve/peer_work.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/remote_ops.h"
#include "sync/ops_serve/log_reads.h"
#include "sync/ops_serve/ops_works.h"
#include "sync/ops_serve/serve_log.h"
#include "sync/ops_serve/watermarks.h"

namespace quorvel::sync::ops_serve {
namespace {

using testing::device_id;
using testing::must;
using testing::must_ok;

// Throws on Busy or Idle, so a test stops at the call that gave no frame and does not go on with
// an empty one.
OpsFrame frame_of(Result<Prepared> prepared) {
  Prepared value = must(std::move(prepared));
  if (!std::holds_alternative<OpsFrame>(value)) throw std::runtime_error("no frame prepared");
  return std::get<OpsFrame>(std::move(value));
}

// "origin-letter:first-last" of a frame, or "origin-letter:-" without ops.
std::string show(const OpsFrame& frame) {
  std::string text(1, frame.origin.empty() ? '-' : frame.origin.back());
  if (frame.ops.empty()) return text + ":-";
  return text + ":" + std::to_string(frame.ops.front().origin_seq) + "-" +
         std::to_string(frame.ops.back().origin_seq);
}

// Prepares and commits frames until the work is idle; the frames as shown.
std::vector<std::string> drain(PeerWork& work, db::Connection& conn) {
  std::vector<std::string> shown;
  for (;;) {
    // Each frame is committed before the next is prepared; otherwise this would answer Busy and
    // the std::get below would throw. No tick runs here, so deferred ranges and pending plans are
    // not picked up.
    Prepared prepared = must(work.prepare_next(conn));
    if (std::holds_alternative<Idle>(prepared)) return shown;
    const OpsFrame& frame = std::get<OpsFrame>(prepared);
    shown.push_back(show(frame));
    must_ok(work.commit(frame.token.work_id, frame.token.seq));
  }
}

PlanMap peer_map_of(Watermarks entries) { return PlanMap{entries, estimated_map_size(entries)}; }

TEST(PeerWorkPrepare, BusyAndIdle) {
  testing::ServeLog log;
  PeerWork work;
  EXPECT_TRUE(std::holds_alternative<Idle>(must(work.prepare_next(log.conn()))));
  // The log is empty, yet a range still yields a frame, one without ops. That is enough to make
  // the next prepare answer Busy.
  work.ranges.push_back(Range{device_id('A'), 1});
  OpsFrame frame = frame_of(work.prepare_next(log.conn()));
  EXPECT_TRUE(std::holds_alternative<Busy>(must(work.prepare_next(log.conn()))));
  EXPECT_EQ(frame.token, (Token{work.work_id, 0}));
}

TEST(PeerWorkRange, RequeuedAfterEveryFrameWithOpsAndDroppedByAnEmptyOne) {
  testing::ServeLog log;
  log.add_run(device_id('A'), 1, 700);
  PeerWork work;
  work.ranges.push_back(Range{device_id('A'), 3});
  // A frame holds at most 500 ops, so from seq 3 the first ends at 502 and the second brings the
  // other 198. The range goes back in the queue after each of them, and only the empty third frame
  // shows that the log has no more and drops it.
  EXPECT_EQ(drain(work, log.conn()), (std::vector<std::string>{"A:3-502", "A:503-700", "A:-"}));
  EXPECT_TRUE(work.ranges.empty());
  // Each prepared frame takes one seq, the empty one included.
  EXPECT_EQ(work.next_seq, 3u);
}

TEST(PeerWorkRange, ALowerWantWhileInFlightIsServedAgainFromThere) {
  testing::ServeLog log;
  log.add_run(device_id('A'), 1, 10);
  PeerWork work;
  work.ranges.push_back(Range{device_id('A'), 5});
  OpsFrame frame = frame_of(work.prepare_next(log.conn()));
  // The range stays at the front of the queue while its frame is out, so a Want can still lower
  // it.
  work.ranges.front().from = 2;  // what a Want for seq 2 does meanwhile
  must_ok(work.commit(frame.token.work_id, frame.token.seq));
  // The commit must keep the lower start. Moving the range on to 11, past the frame just sent,
  // would lose seqs 2 to 4.
  EXPECT_EQ(drain(work, log.conn()), (std::vector<std::string>{"A:2-10", "A:-"}));
}

TEST(PeerWorkRange, ACollapseWhileAFrameIsOutLeavesNothingToPopAtCommit) {
  testing::ServeLog log;
  log.add_run(device_id('A'), 1, 3);
  OpsWorks works;
  const std::string p = device_id('P');
  works.on_want(p, device_id('A'), 1, 0);
  PeerWork& work = *works.work_of(p);
  OpsFrame frame = frame_of(work.prepare_next(log.conn()));
  // Sixteen more origins while the frame is out: the queues collapse into a
  // pending full rescan.
  for (char letter : std::string("BCDEFGHJKMNPQRST")) works.on_want(p, device_id(letter), 1, 0);
  ASSERT_TRUE(work.ranges.empty());
  // The range this frame came from is gone, so the commit must check for it before it pops or
  // moves the front of the queue.
  must_ok(work.commit(frame.token.work_id, frame.token.seq));
  EXPECT_TRUE(work.ranges.empty());
  EXPECT_FALSE(work.inflight.has_value());
  works.on_tick(1, must(snapshot_rowid(log.conn())));
  // A is sent again from 1 although its frame was committed: a full rescan has no watermarks and
  // does not know what the peer got.
  EXPECT_EQ(drain(work, log.conn()), (std::vector<std::string>{"A:1-3", "A:-"}));
}

TEST(PeerWorkTokens, MismatchesLeaveTheFrameInFlightAndRollbackRereads) {
  testing::ServeLog log;
  log.add_run(device_id('A'), 1, 4);
  PeerWork work;
  work.ranges.push_back(Range{device_id('A'), 1});
  // With no frame out, commit and rollback fail alike, whatever the token.
  EXPECT_EQ(work.commit(work.work_id, 0).error().message, "内部错:没有在飞的那一笔");
  EXPECT_EQ(work.rollback(work.work_id, 0).error().message, "内部错:没有在飞的那一笔");
  OpsFrame first = frame_of(work.prepare_next(log.conn()));
  struct Case {
    uint64_t work_id, seq;
  } wrong[] = {{first.token.work_id, first.token.seq + 1},
               {first.token.work_id + 1, first.token.seq}};
  // Each row has one half of the token wrong, so both halves are shown to be checked. The failed
  // calls must leave the frame in flight, or the right token could not end it afterwards.
  for (const auto& c : wrong) {
    const std::string expected = "内部错:凭据对不上(凭据 work " + std::to_string(c.work_id) +
                                 "/seq " + std::to_string(c.seq) + ",在飞 work " +
                                 std::to_string(work.work_id) + "/seq 0)";
    EXPECT_EQ(work.commit(c.work_id, c.seq).error().message, expected);
    EXPECT_EQ(work.rollback(c.work_id, c.seq).error().message, expected);
    EXPECT_TRUE(work.inflight.has_value());
  }
  must_ok(work.rollback(first.token.work_id, first.token.seq));
  OpsFrame again = frame_of(work.prepare_next(log.conn()));
  EXPECT_EQ(again.ops, first.ops);
  // The same ops go out under a new seq, so a late answer for the rolled back frame cannot end
  // this one.
  EXPECT_EQ(again.token.seq, first.token.seq + 1);
}

TEST(PeerWorkPlan, AnEmptyLogEndsThePlanAtOnce) {
  testing::ServeLog log;
  OpsWorks works;
  const std::string p = device_id('P');
  works.on_hello(p, peer_map_of({}), must(snapshot_rowid(log.conn())), 0);
  PeerWork& work = *works.work_of(p);
  OpsFrame frame = frame_of(work.prepare_next(log.conn()));
  EXPECT_TRUE(frame.ops.empty());
  // Even with nothing to send, the plan ends through a frame; it is dropped when that frame is
  // committed, not when it is prepared.
  EXPECT_TRUE(std::holds_alternative<PlanDone>(work.inflight->advance));
  must_ok(work.commit(frame.token.work_id, frame.token.seq));
  EXPECT_FALSE(work.plan.has_value());
}

TEST(PeerWorkPlan, ServesAboveTheWatermarksUnderTheBound) {
  testing::ServeLog log;
  const std::string a = device_id('A'), b = device_id('B'), c = device_id('C'), d = device_id('D');
  log.add_run(a, 1, 3);
  log.add_run(b, 1, 3);
  log.add_run(c, 1, 2);
  // The bound is the log's rowid at this point, so the rows have to be added in this order: what
  // comes before is in the plan, and what comes after is not.
  const int64_t bound = must(snapshot_rowid(log.conn()));
  log.add_run(d, 1, 2);  // after the plan's bound
  log.add(a, 4);
  PeerWork work;
  // The largest int64 as a watermark leaves nothing above it, which is how an origin is skipped
  // altogether.
  work.plan = ActivePlan{peer_map_of({{a, 1}, {b, std::numeric_limits<int64_t>::max()}, {d, 0}}),
                         CursorStart{}, bound};
  // A from 2, B skipped, C absent from the map so from 1, D and A:4 beyond the bound.
  EXPECT_EQ(drain(work, log.conn()), (std::vector<std::string>{"A:2-3", "C:1-2", "C:-"}));
}

TEST(PeerWorkPlan, AFirstOpLargerThanTheBudgetTravelsAlone) {
  testing::ServeLog log;
  const std::string a = device_id('A');
  log.add(a, 1, R"({"v":")" + std::string(300'000, 'x') + R"("})");
  log.add(a, 2);
  PeerWork work;
  work.plan = ActivePlan{PlanCollapsed{}, CursorStart{}, kNoBound};
  // The large first op is sent although it breaks the byte budget, since a plan that held it back
  // could not get past it. The small second op has to wait for the next frame.
  EXPECT_EQ(drain(work, log.conn()), (std::vector<std::string>{"A:1-1", "A:2-2", "A:-"}));
}

TEST(PeerWorkPlan, SixtyFourOriginsWithoutOpsGiveACursorOnlyFrame) {
  testing::ServeLog log;
  testing::must_exec(log.conn(), "BEGIN");
  Watermarks peer_has;
  for (int n = 0; n < 70; ++n) {
    std::string origin = device_id('A');
    origin[24] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[n / 32];
    origin[25] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[n % 32];
    log.add(origin, 1);
    // The peer holds the first 68 of the 70 origins, so the plan has to pass more than 64 before
    // it finds an op to send.
    if (n < 68) peer_has[origin] = 1;
  }
  testing::must_exec(log.conn(), "COMMIT");
  PeerWork work;
  work.plan = ActivePlan{peer_map_of(peer_has), CursorStart{}, kNoBound};
  OpsFrame first = frame_of(work.prepare_next(log.conn()));
  EXPECT_TRUE(first.ops.empty());
  const auto* advance = std::get_if<CursorTo>(&work.inflight->advance);
  ASSERT_NE(advance, nullptr);
  // The cursor stops after the 64th origin: of 68 entries, five back from the end is index 63.
  EXPECT_EQ(std::get<CursorAfter>(advance->cursor).origin, std::prev(peer_has.end(), 5)->first);
  must_ok(work.commit(first.token.work_id, first.token.seq));
  OpsFrame second = frame_of(work.prepare_next(log.conn()));
  ASSERT_EQ(second.ops.size(), 1u);
  // The second call passes the four held origins that remain and reaches the 69th, the first one
  // the peer lacks.
  EXPECT_GT(second.origin, peer_has.rbegin()->first);
}

TEST(PeerWorkPlan, RangesAndPlanTakeTurns) {
  testing::ServeLog log;
  log.add_run(device_id('A'), 1, 2);
  log.add_run(device_id('B'), 1, 2);
  PeerWork work;
  work.plan = ActivePlan{PlanCollapsed{}, CursorStart{}, kNoBound};
  work.ranges.push_back(Range{device_id('B'), 2});
  // The range goes first, then the two alternate until the empty third frame drops the range. B:2
  // is sent twice, because the range and the plan do not take account of each other.
  EXPECT_EQ(drain(work, log.conn()),
            (std::vector<std::string>{"B:2-2", "A:1-2", "B:-", "B:1-2", "B:-"}));
}

TEST(PeerWorkRefusedPayload, PrepareFailsNamingTheOpAndChangesNothing) {
  testing::ServeLog log;
  const std::string a = device_id('A');
  log.add(a, 1);
  log.add(a, 2, R"({"v":1,"v":2})");
  // The id is made at insert time, so it has to be read back to build the expected message.
  const std::string op_id =
      must(log.conn().query_text("SELECT op_id FROM oplog WHERE origin_seq = 2")).value();
  const std::string expected = "内部错:oplog 里 op " + op_id + " 的 payload 不是合法 JSON,无法送出";

  PeerWork from_range;
  // The range starts at the good op 1, and still no frame comes out: one refused payload fails the
  // whole prepare, not just its own op.
  from_range.ranges.push_back(Range{a, 1});
  PeerWork from_plan;
  // This plan stands in the middle of A, at seq 1, so the cursor can be checked for having stayed
  // there.
  from_plan.plan = ActivePlan{PlanCollapsed{}, CursorAt{a, 1}, kNoBound};
  for (PeerWork* work : {&from_range, &from_plan}) {
    const uint64_t seq_before = work->next_seq;
    auto prepared = work->prepare_next(log.conn());
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message, expected);
    EXPECT_FALSE(work->inflight.has_value());
    EXPECT_EQ(work->next_seq, seq_before);
  }
  // The range and the cursor are where they were, so a later prepare reads from the same place
  // again.
  ASSERT_EQ(from_range.ranges.size(), 1u);
  EXPECT_EQ(from_range.ranges.front().from, 1);
  EXPECT_EQ(std::get<CursorAt>(from_plan.plan->cursor).seq, 1);
}

}  // namespace
}  // namespace quorvel::sync::ops_serve
