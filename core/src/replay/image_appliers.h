// The appliers of image ops (image_add, image_tombstone), dispatched by
// apply_remote_op inside the op's transaction.
#pragma once

#include "clock/clock.h"
#include "clock/hlc.h"
#include "db/sqlite.h"
#include "replay/content_refs.h"
#include "replay/op_result.h"
#include "replay/remote_op.h"

namespace quorvel::replay {

// A renumbering's content correction is made at once, within the op's
// transaction, unless `due` is given: then it is left there for the end of
// the caller's batch (correct_due_content).
OpResult<Outcome> apply_image_add(db::Connection& conn, clock::Clock& clock, const RemoteOp& op,
                                  const clock::Hlc& op_hlc, DueCorrections* due = nullptr);
OpResult<Outcome> apply_image_tombstone(db::Connection& conn, const RemoteOp& op);

}  // namespace quorvel::replay
