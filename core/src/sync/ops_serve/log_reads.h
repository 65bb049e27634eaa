// Reads of the op log for serving: the snapshot bound of a plan, the walk
// over origins and one run of an origin cut to a frame's budget. Free
// functions over the caller's connection (which the caller keeps to one
// thread); they write nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "replay/remote_op.h"

namespace quorvel::sync::ops_serve {

// The largest rowid of the op log (0 when empty): a plan started now serves
// only rows at or below it.
Result<int64_t> snapshot_rowid(db::Connection& conn);

// The first origin ordered after `after` (from the first origin when absent)
// that has a row at or below `bound`; nullopt when there is none.
Result<std::optional<std::string>> seek_origin_after(db::Connection& conn,
                                                     const std::optional<std::string>& after,
                                                     int64_t bound);

struct Run {
  std::vector<replay::RemoteOp> ops;  // in origin_seq order
  // The origin is exhausted up to the bound: the rows ran out before 500
  // were read and none was left out for the byte budget.
  bool complete = false;
};

// The ops of `origin` from seq `from` on, rows at or below `bound`: at most
// 500 and at most 262,144 encoded bytes, but always the first op however
// large. A payload the strict JSON reader refuses, or an origin_seq that
// can't be followed by another, is an internal error naming the op.
Result<Run> read_run(db::Connection& conn, std::string_view origin, int64_t from, int64_t bound);

}  // namespace quorvel::sync::ops_serve
