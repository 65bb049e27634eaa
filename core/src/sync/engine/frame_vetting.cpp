/*
 * Walks an op frame once and either returns its newest wall-clock milliseconds or refuses the
 * whole frame at the first broken rule. Origin, emptiness and size are checked before the loop, so
 * the set is never reserved for more than kMaxFrameOps ids.
 */
#include "sync/engine/frame_vetting.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "clock/hlc.h"
#include "clock/ulid.h"
#include "sync/engine/engine.h"

namespace quorvel::sync::engine {

Result<uint64_t> vet_frame(const Msg::Ops& frame) {
  if (frame.origin.empty()) return fail("ops 帧的 origin 为空");
  if (frame.ops.empty()) return fail("ops 帧不含任何 op");
  if (frame.ops.size() > kMaxFrameOps) {
    return fail(fmt::format("ops 帧超长:{} 条 > 上限 {}", frame.ops.size(), kMaxFrameOps));
  }
  // Holds views into the frame's own strings, which outlive the set because the frame is borrowed
  // for the whole call.
  std::unordered_set<std::string_view> op_ids;
  op_ids.reserve(frame.ops.size());
  // Starting from 0 also refuses a first op whose origin_seq is 0 or negative.
  int64_t previous_seq = 0;
  std::string_view previous_hlc;
  uint64_t newest_ms = 0;
  for (const auto& op : frame.ops) {
    QV_ASSIGN(clock::Hlc hlc, clock::Hlc::parse(op.hlc));
    if (hlc.device_id != frame.origin) {
      return fail(fmt::format("op {} 的 hlc 设备后缀 {} != 帧 origin {}(op 与 origin 的绑定不可破)",
                              op.op_id, hlc.device_id, frame.origin));
    }
    if (!clock::is_ulid_text(op.op_id)) return fail(fmt::format("op_id 不是合法 ULID:{}", op.op_id));
    if (!op_ids.insert(op.op_id).second) return fail(fmt::format("op_id 帧内重复:{}", op.op_id));
    if (op.origin_seq <= previous_seq) {
      return fail(fmt::format("帧内 origin_seq 未严格升序:{} 之后是 {}", previous_seq, op.origin_seq));
    }
    // Compares the HLC texts byte by byte, not the parsed values.
    if (std::string_view(op.hlc) <= previous_hlc) {
      return fail(fmt::format("帧内 HLC 未严格升序:{} 之后是 {}", previous_hlc, op.hlc));
    }
    previous_seq = op.origin_seq;
    previous_hlc = op.hlc;
    newest_ms = std::max(newest_ms, hlc.wall_ms);
  }
  return newest_ms;
}

}  // namespace quorvel::sync::engine
