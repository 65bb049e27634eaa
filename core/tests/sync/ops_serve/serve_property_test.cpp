// Serving a peer to the end over random logs, random watermark maps, random
// Wants and random rollbacks: nothing above what the peer holds is skipped,
// frames keep their budgets, and a plan stays under its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "replay/remote_op.h"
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

constexpr int64_t kSkipped = std::numeric_limits<int64_t>::max();

struct Scenario {
  std::mt19937_64 rng;
  testing::ServeLog log;
  std::map<std::string, int64_t> last_seq;  // per origin, in the log
  std::map<std::string, int64_t> held;      // per origin, what the peer holds without a gap

  explicit Scenario(uint64_t seed) : rng(seed) {}

  int64_t pick(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(rng);
  }

  void append(const std::string& origin) {
    std::string payload = R"({"v":1})";
    // Now and then a large op, so that the byte budget cuts runs too.
    const int64_t dice = pick(0, 399);
    if (dice < 4) payload = R"({"v":")" + std::string(pick(30'000, 120'000), 'x') + R"("})";
    if (dice == 4) payload = R"({"v":")" + std::string(270'000, 'y') + R"("})";
    log.add(origin, ++last_seq[origin], payload);
  }
};

int64_t rowid_of(db::Connection& conn, const std::string& op_id) {
  return must(conn.query_int_cached("SELECT rowid FROM oplog WHERE op_id = ?1", op_id)).value();
}

void check_frame(Scenario& s, const OpsFrame& frame, std::optional<int64_t> plan_bound) {
  if (frame.ops.empty()) return;
  ASSERT_LE(frame.ops.size(), 500u);
  size_t bytes = 0;
  for (const auto& op : frame.ops) bytes += replay::encoded_op_len(op);
  if (frame.ops.size() > 1) {
    ASSERT_LE(bytes, kFrameBytes);
  }
  for (size_t i = 0; i < frame.ops.size(); ++i) {
    ASSERT_EQ(frame.ops[i].hlc.substr(23), frame.origin);
    if (i > 0) {
      ASSERT_EQ(frame.ops[i].origin_seq, frame.ops[i - 1].origin_seq + 1);
    }
    if (plan_bound) {
      ASSERT_LE(rowid_of(s.log.conn(), frame.ops[i].op_id), *plan_bound);
    }
  }
}

void run_scenario(uint64_t seed) {
  Scenario s(seed);
  const int origins = static_cast<int>(s.pick(1, 5));
  std::vector<std::string> ids;
  for (int i = 0; i < origins; ++i) ids.push_back(device_id("ABCDEFGH"[i]));
  testing::must_exec(s.log.conn(), "BEGIN");
  for (const auto& id : ids) {
    const int64_t count = s.pick(0, 3) == 0 ? s.pick(0, 3) : s.pick(0, 900);
    for (int64_t n = 0; n < count; ++n) s.append(id);
  }
  testing::must_exec(s.log.conn(), "COMMIT");

  Watermarks peer_map;
  for (const auto& id : ids) {
    switch (s.pick(0, 4)) {
      case 0:
        break;  // absent: served from 1
      case 1:
        peer_map[id] = kSkipped;
        break;
      default:
        peer_map[id] = s.pick(0, s.last_seq[id]);
        break;
    }
  }
  peer_map[device_id('Z')] = 3;  // an origin the log does not have
  for (const auto& id : ids) {
    auto entry = peer_map.find(id);
    s.held[id] = entry == peer_map.end() ? 0 : entry->second;
  }

  const std::string peer = device_id('P');
  OpsWorks works;
  const int64_t bound = must(snapshot_rowid(s.log.conn()));
  std::map<std::string, int64_t> due;  // what the plan must bring, per origin
  for (const auto& id : ids) due[id] = s.held[id] == kSkipped ? 0 : s.last_seq[id];
  testing::must_exec(s.log.conn(), "BEGIN");
  for (int64_t n = s.pick(0, 60); n > 0; --n)
    s.append(ids[s.pick(0, origins - 1)]);  // past the bound
  testing::must_exec(s.log.conn(), "COMMIT");
  ASSERT_EQ(works.on_hello(peer, must(vet_watermarks(peer_map)), bound, 0).admit, Admit::Ok);

  uint64_t now = 0;
  for (int step = 0; step < 20'000; ++step) {
    const int64_t action = s.pick(0, 199);
    if (action < 10) {
      works.on_tick(++now, must(snapshot_rowid(s.log.conn())));
    } else if (action == 10) {
      s.append(ids[s.pick(0, origins - 1)]);
    } else if (action < 20) {
      const std::string& id = ids[s.pick(0, origins - 1)];
      if (s.held[id] != kSkipped) {
        // A peer asks from what it holds, or from lower.
        works.on_want(peer, id, s.pick(1, s.held[id] + 1), now);
        // A Want folded into the plan is served under the plan's bound; one
        // queued as a range is served to the end of the log.
        const PeerWork& work = works.targets.at(peer).work;
        auto queued = [&](const std::deque<Range>& queue) {
          return std::any_of(queue.begin(), queue.end(),
                             [&](const Range& r) { return r.origin == id; });
        };
        if (queued(work.ranges) || queued(work.deferred))
          due[id] = std::max(due[id], s.last_seq[id]);
      }
    } else {
      PeerWork* work = works.work_of(peer);
      if (work == nullptr) break;
      Prepared prepared = must(work->prepare_next(s.log.conn()));
      if (std::holds_alternative<Idle>(prepared)) {
        if (work->deferred.empty() && !work->pending) break;
        works.on_tick(++now, must(snapshot_rowid(s.log.conn())));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<OpsFrame>(prepared));
      const OpsFrame& frame = std::get<OpsFrame>(prepared);
      std::optional<int64_t> plan_bound;
      if (std::holds_alternative<FromPlan>(work->inflight->spec)) plan_bound = work->plan->bound;
      check_frame(s, frame, plan_bound);
      if (!frame.ops.empty() && s.pick(0, 3) == 0) {
        must_ok(work->rollback(frame.token.work_id, frame.token.seq));
        continue;
      }
      if (!frame.ops.empty()) {
        int64_t& held = s.held[frame.origin];
        ASSERT_LE(frame.ops.front().origin_seq, held + 1) << "gap before " << frame.origin;
        held = std::max(held, frame.ops.back().origin_seq);
      }
      must_ok(work->commit(frame.token.work_id, frame.token.seq));
    }
  }
  for (const auto& id : ids) {
    if (s.held[id] == kSkipped) continue;
    EXPECT_GE(s.held[id], due[id]) << id;
  }
}

TEST(ServeProperty, EveryOpAboveThePeersWatermarksArrivesInOrderWithoutAGap) {
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    run_scenario(seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorvel::sync::ops_serve
