#include "sync/boot/battery.h"

#include "board/audits.h"
#include "sync/boot/op_backed_audits.h"
#include "sync/boot/structural_audits.h"
#include "sync/boot/tombstone_audits.h"

namespace quorvel::sync::boot {

Status strict_battery(db::Connection& conn, epoch::ImageDigests* digests) {
  // The order is part of the contract: the cheap structural audits come
  // first, so that a damaged log is named as such before the semantic audits
  // try to read meaning into it.
  QV_TRY(audit_op_shapes(conn));
  QV_TRY(audit_dual_order(conn));
  QV_TRY(audit_contiguity_and_fk(conn));
  QV_TRY(audit_tombstone_resurrection(conn));
  QV_TRY(audit_counter_governance(conn));
  QV_TRY(audit_op_backed_semantics(conn, digests));
  QV_TRY(board::audit_seed_columns(conn));
  QV_TRY(board::audit_tombstone_apply_empty(conn));
  return {};
}

}  // namespace quorvel::sync::boot
