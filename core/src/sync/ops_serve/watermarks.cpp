/*
 * Measures watermark maps in CBOR bytes, slices the local op log into a map that fits a byte
 * budget, and checks a map received from a peer. Slicing and vetting share the same entry sizing,
 * so both count bytes alike. The caller keeps the cursor between calls, which lets a log too large
 * for one map be covered over several.
 */
#include "sync/ops_serve/watermarks.h"

#include <fmt/format.h>

#include "cbor/head.h"
#include "clock/ulid.h"
#include "sync/ops_serve/log_reads.h"

namespace quorvel::sync::ops_serve {

uint64_t encoded_entry_len(std::string_view origin, int64_t watermark) {
  // CBOR stores a negative n as -1 - n, which is its bitwise complement: -1 gives argument 0 and
  // -500 gives 499.
  const uint64_t argument =
      watermark >= 0 ? static_cast<uint64_t>(watermark) : ~static_cast<uint64_t>(watermark);
  return cbor::shortest_head_size(origin.size()) + origin.size() +
         cbor::shortest_head_size(argument);
}

uint64_t estimated_map_size(const Watermarks& entries) {
  uint64_t size = 3;
  for (const auto& [origin, watermark] : entries) size += encoded_entry_len(origin, watermark);
  return size;
}

Result<Watermarks> bounded_watermarks(db::Connection& conn, std::optional<std::string>& cursor,
                                      uint64_t budget) {
  const std::optional<std::string> start = cursor;
  std::optional<std::string> after = start;
  bool wrapped = false;
  Watermarks map;
  uint64_t size = 3;
  std::optional<std::string> last_added;
  for (;;) {
    QV_ASSIGN(std::optional<std::string> origin, seek_origin_after(conn, after, kNoBound));
    if (!origin) {
      if (start && !wrapped) {
        wrapped = true;
        after.reset();
        continue;
      }
      break;
    }
    // With origins A, B, C, D and a cursor at B, the walk takes C, D, A and B, then meets C again
    // and stops here.
    if (wrapped && *origin > *start) break;
    QV_ASSIGN(
        std::optional<int64_t> watermark,
        conn.query_int_cached("SELECT MAX(origin_seq) FROM oplog WHERE origin = ?1", *origin));
    if (!watermark) return fail(fmt::format("内部错:刚枚举出的 origin {} 没有水位", *origin));
    size += encoded_entry_len(*origin, *watermark);
    // The first origin is taken even when it alone exceeds the budget; otherwise the cursor could
    // not move past it.
    if (!map.empty() && size > budget) {
      cursor = last_added;
      return map;
    }
    map.emplace(*origin, *watermark);
    last_added = *origin;
    after = std::move(origin);
  }
  cursor.reset();
  return map;
}

Result<PlanMap> vet_watermarks(const Watermarks& received) {
  for (const auto& [origin, watermark] : received) {
    if (!clock::is_canonical_device_id(origin)) {
      return fail(fmt::format("Hello 水位图里的 origin 不是规范设备 id:{}", origin));
    }
    if (watermark < 0)
      return fail(fmt::format("Hello 水位图里 {} 的水位为负:{}", origin, watermark));
  }
  return PlanMap{received, estimated_map_size(received)};
}

}  // namespace quorvel::sync::ops_serve
