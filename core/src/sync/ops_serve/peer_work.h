// PeerWork: the serving work of one target — its reconcile plan, the ranges
// Wants asked for, and the one frame that may be in flight. Plain state; the
// works lock of the OpsWorks that holds it guards every access.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/ops_serve/serve_types.h"

namespace quorvel::sync::ops_serve {

// The next value of the process-wide work id counter. Raises a Bug when all
// 2^64 values were drawn.
uint64_t next_work_id();

struct Busy {};  // a frame is in flight
struct Idle {};  // neither ranges nor a plan
using Prepared = std::variant<Busy, Idle, OpsFrame>;

// Where the next frame of a work is read from: its front range, or its
// plan's walk (basis, cursor and bound). Equal reads of the same work read
// the same rows of the op log, so whoever could not use a frame can tell,
// under the works lock alone, whether preparing again would change that.
struct NextRead {
  uint64_t work_id = 0;
  std::variant<Range, ActivePlan> source;
  bool operator==(const NextRead&) const = default;
};

struct PeerWork {
  std::optional<ActivePlan> plan;
  std::optional<PendingReconcile> pending;  // starts when the active plan ends
  std::optional<Inflight> inflight;
  std::deque<Range> ranges;    // served in order
  std::deque<Range> deferred;  // wait for the next tick
  uint64_t work_id = next_work_id();
  uint64_t next_seq = 0;
  bool range_turn = false;  // the last committed frame came from a range

  bool has_work() const { return plan.has_value() || !ranges.empty(); }

  // What prepare_next would read now; nullopt when it would answer busy or
  // idle.
  std::optional<NextRead> next_read() const;

  // The next frame: from the front range, or from the plan when it is the
  // plan's turn. Reads at most 500 rows, about 262,144 bytes and 64 origins.
  // On an error nothing here changes.
  Result<Prepared> prepare_next(db::Connection& conn);

  // The frame with this token was delivered (commit) or not (rollback, so
  // the next prepare reads the same run again). A wrong token leaves the
  // frame in flight.
  Status commit(uint64_t work_id, uint64_t seq);
  Status rollback(uint64_t work_id, uint64_t seq);
};

}  // namespace quorvel::sync::ops_serve
