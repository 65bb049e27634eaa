// The plain records of op serving: what a peer already has (watermark maps),
// where a reconcile walk stands, the ranges a Want asked for, and the frame
// that is on its way. Value types without behaviour; whoever holds them
// guards them (inside OpsWorks, the works lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "replay/remote_op.h"

namespace quorvel::sync::ops_serve {

// Limits of the work one prepare does and one target may queue.
inline constexpr int64_t kRunRows = 500;
inline constexpr size_t kFrameBytes = 262'144;
inline constexpr int kOriginsPerPrepare = 64;
inline constexpr size_t kMaxTargets = 64;
inline constexpr size_t kMaxRanges = 16;
inline constexpr uint64_t kTargetMapBudget = 65'536;
inline constexpr uint64_t kTotalMapBudget = 1'048'576;
inline constexpr uint64_t kPlanGateTicks = 2;
inline constexpr uint64_t kHelloMapBudget = 65'536;
inline constexpr int64_t kNoBound = INT64_MAX;
// The pseudo-target that stands for every device of the space.
inline constexpr std::string_view kAllDevices = "*";

// Origin id → the largest origin_seq the peer holds, ordered by the id's bytes.
using Watermarks = std::map<std::string, int64_t>;

// A peer's watermark map with its estimated encoded size in bytes.
struct PlanMap {
  Watermarks entries;
  uint64_t size = 3;
  bool operator==(const PlanMap&) const = default;
};
// A full rescan: every origin from seq 1.
struct PlanCollapsed {
  bool operator==(const PlanCollapsed&) const = default;
};
using PendingReconcile = std::variant<PlanMap, PlanCollapsed>;

struct CursorStart {
  bool operator==(const CursorStart&) const = default;
};
struct CursorAfter {
  std::string origin;  // the walk continues with the next origin after this one
  bool operator==(const CursorAfter&) const = default;
};
struct CursorAt {
  std::string origin;  // the walk continues this origin ...
  int64_t seq = 1;     // ... at this seq
  bool operator==(const CursorAt&) const = default;
};
using ReconcileCursor = std::variant<CursorStart, CursorAfter, CursorAt>;

// The active reconcile plan; it only serves op-log rows at or below `bound`.
struct ActivePlan {
  PendingReconcile basis;
  ReconcileCursor cursor;
  int64_t bound = 0;
  bool operator==(const ActivePlan&) const = default;
};

struct Range {
  std::string origin;
  int64_t from = 1;  // first seq to send
  bool operator==(const Range&) const = default;
};

// What committing a frame does.
struct RangeNext {
  int64_t seq = 1;  // the front range continues here
};
struct RangeDone {};
struct CursorTo {
  ReconcileCursor cursor;
};
struct PlanDone {};
using Advance = std::variant<RangeNext, RangeDone, CursorTo, PlanDone>;

// Where a frame came from.
struct FromRange {
  int64_t first_seq = 1;
};
struct FromPlan {
  ReconcileCursor cursor;  // the plan cursor when the frame was prepared
};
using FrameSpec = std::variant<FromRange, FromPlan>;

struct Token {
  uint64_t work_id = 0;
  uint64_t seq = 0;
  bool operator==(const Token&) const = default;
};

struct Inflight {
  FrameSpec spec;
  Advance advance;
  uint64_t seq = 0;
  std::string origin;  // the frame's origin (the last one examined for a frame without ops)
};

struct OpsFrame {
  std::string origin;
  std::vector<replay::RemoteOp> ops;  // in origin_seq order; empty when only the cursor moves
  Token token;
};

// The outcome reported for a Hello, a Want or an online notice.
enum class Admit { Ok, Collapsed, Overload, Malformed };
const char* admit_name(Admit admit);

}  // namespace quorvel::sync::ops_serve
