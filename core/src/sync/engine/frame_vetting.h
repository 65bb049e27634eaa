// The checks an op frame must pass as a whole before anything of it is
// looked up or stored. Pure; safe on any thread.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "sync/engine/msg.h"

namespace quorvel::sync::engine {

// The largest wall-clock milliseconds among the frame's HLCs, or the
// sentence that refuses the frame: an empty origin or frame, more than 500
// ops, an HLC that does not parse or names another device than the origin,
// an op id that is not a ULID or repeats, origin_seq or HLC not strictly
// ascending.
Result<uint64_t> vet_frame(const Msg::Ops& frame);

}  // namespace quorvel::sync::engine
