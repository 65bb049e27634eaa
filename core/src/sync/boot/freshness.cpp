// check_fresh_to_account: whether a space may still be bootstrapped.
#include <fmt/format.h>

#include "sync/boot/import_snapshot.h"
#include "sync/boot/op_backed_audits.h"
#include "sync/boot/structural_audits.h"
#include "sync/transport/common/config.h"

namespace quorvel::sync::boot {

Status check_fresh_to_account(db::Connection& conn) {
  QV_ASSIGN(auto bootstrapped, transport::meta_get(conn, "bootstrapped_at"));
  if (bootstrapped) return fail("本机已完成过引导:同步走水位追赶,不再引导");
  QV_ASSIGN(auto device, transport::meta_get(conn, "device_id"));
  if (!device) return fail("sync_meta 缺 device_id(库损坏?)");
  // Ops this device wrote itself do not count, so a device with purely local history may still
  // join. One op of another origin is enough to refuse.
  QV_ASSIGN(auto others, conn.query_int("SELECT COUNT(*) FROM oplog WHERE origin <> ?1", *device));
  if (others.value_or(0) >= 1) {
    return fail("本机已有同步历史(含他人设备的 op):走水位追赶,不再引导");
  }
  constexpr std::string_view kPreEpoch =
      "这台设备有早于同步纪元的历史数据,只能作为账户首台,或清空后加入";
  QV_ASSIGN(UnbackedRows unbacked, count_unbacked_rows(conn));
  if (unbacked.total() > 0) return fail(std::string(kPreEpoch));
  // Reached only when the count of unbacked rows is zero. The scan's own sentence goes in brackets
  // behind the shared one, so the caller sees what stopped it.
  if (Status shapes = scan_op_shapes(conn); !shapes.ok()) {
    return fail(fmt::format("{}(旧形态操作记录:{})", kPreEpoch, shapes.error().message));
  }
  return {};
}

}  // namespace quorvel::sync::boot
