// The LAN link table of a space runtime, as the router reaches it: frames
// and image serving jobs queued for a peer's link, and the wake-up of a
// link's ops writer. Links are installed by the LAN link work; until then
// the table holds none, so every frame and job finds its peer unlinked and
// the router reports that to the engine.
//
// Touched only by the runtime's task; never waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sync/engine/blob_types.h"

namespace quorvel::sync::transport {

// One sealed frame, shared by every link it is queued to.
using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;

// Why a frame or job was not queued: no link (no reason), or the link was
// dropped for `reason` (its generation given).
struct LanSendErr {
  std::optional<std::string> reason;
  uint64_t generation = 0;
  bool operator==(const LanSendErr&) const = default;
};

struct LanEnqueued {
  // Links dropped to stay within the byte budget, in eviction order.
  std::vector<std::pair<std::string, LanSendErr>> evicted;
  std::optional<LanSendErr> failure;  // for the frame's own peer
};

struct LanLinks {
  LanEnqueued enqueue(const std::string& /*peer*/, const SharedFrame& /*frame*/) {
    return LanEnqueued{{}, LanSendErr{}};
  }
  std::optional<LanSendErr> enqueue_serve(const std::string& /*peer*/, engine::BlobServe /*job*/) {
    return LanSendErr{};
  }
  void wake_ops(const std::string& /*peer*/) {}
  size_t live() const { return 0; }
};

}  // namespace quorvel::sync::transport
