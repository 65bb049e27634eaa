/*
 * Builds replay ops from given fields or from the rows of a test space's log, along with the ids
 * and clock texts they carry.
 */
#include "support/remote_ops.h"

#include <fmt/format.h>

#include "clock/ulid.h"
#include "support/test_space.h"

namespace quorvel::testing {

std::string device_id(char fill) { return "0" + std::string(25, fill); }

std::string hlc_text(uint64_t wall_ms, uint32_t counter, const std::string& device) {
  // Fixed-width, zero-padded hex makes text order match numeric order, wall time first, then
  // counter: 255 and 1 give "00000000000ff-00000001-" and the device.
  return fmt::format("{:013x}-{:08x}-{}", wall_ms, counter, device);
}

replay::RemoteOp remote_op(std::string entity, std::string entity_id, std::string kind,
                           nlohmann::json payload, std::string hlc, int64_t origin_seq,
                           std::string op_id) {
  if (op_id.empty()) op_id = clock::new_ulid();
  return replay::RemoteOp{std::move(op_id), std::move(hlc),    std::move(entity),
                          std::move(entity_id), std::move(kind), std::move(payload),
                          origin_seq};
}

std::vector<replay::RemoteOp> logged_remote_ops(db::Connection& conn) {
  std::vector<replay::RemoteOp> out;
  for (const auto& row : ops(conn)) {
    // Id, HLC and origin sequence are kept, not made anew.
    out.push_back(replay::RemoteOp{row.op_id, row.hlc, row.entity, row.entity_id, row.kind,
                                   row.payload(), row.origin_seq});
  }
  return out;
}

}  // namespace quorvel::testing
