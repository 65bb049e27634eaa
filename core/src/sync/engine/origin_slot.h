// The receive state of one origin: the ops that arrived ahead of its
// watermark, waiting to become contiguous. Plain values, owned by the
// engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "replay/remote_op.h"

namespace quorvel::sync::engine {

struct PendingOp {
  replay::RemoteOp op;
  std::string from;  // the device that delivered the frame (not always the origin)
  uint64_t bytes = 0;  // the op's encoded length, counted once when buffered
};

struct OriginSlot {
  std::optional<int64_t> wanted_from;  // from_seq of the last gap Want broadcast
  std::optional<std::string> suspended;  // why the head can't be applied in this drain
  std::optional<std::string> reported;   // the stall reason last reported
  std::map<int64_t, PendingOp> pending;  // by origin_seq; the lowest is the queue head
  uint64_t stamp = 0;                    // slot_clock at the last insertion
  uint64_t bytes = 0;                    // sum of the buffered ops' encoded lengths

  // Buffers `op` at its seq, replacing any op there.
  void put(PendingOp op);
  // Takes the op at `seq` out of the buffer.
  PendingOp take(int64_t seq);
};

}  // namespace quorvel::sync::engine
