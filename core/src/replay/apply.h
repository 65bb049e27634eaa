// Applying one remote op: the only road by which an op written on another
// device changes a space. In one transaction the op is checked, deduplicated
// against the log, appended, applied by the applier of its (entity, kind)
// and observed by the clock; whatever fails, nothing of it stays. Runs on
// the caller's thread with the space's connection and clock held.
#pragma once

#include <optional>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "replay/content_refs.h"
#include "replay/op_result.h"
#include "replay/remote_op.h"

namespace quorvel::replay {

// The latest instant an op's HLC may carry: 9999-12-31T23:59:59.999Z.
inline constexpr uint64_t MAX_OP_WALL_MS = 253402300799999;

// A batch of one: a renumbering's content correction is decided and made
// within the op's transaction.
OpResult<Outcome> apply_remote_op(db::Connection& conn, clock::Clock& clock, const RemoteOp& op);
// One op of a batch: a renumbering's content correction is added to `due`
// once the op is committed (the outcome never reports one), and the caller
// ends its batch with correct_due_content.
OpResult<Outcome> apply_remote_op(db::Connection& conn, clock::Clock& clock, const RemoteOp& op,
                                  DueCorrections& due);

// Nothing when no logged op has op.op_id; true when the logged op has the
// same coordinates and an equal payload (by canonical text); false when it
// differs. Also used by the engine to tell a fork.
Result<std::optional<bool>> logged_op_matches(db::Connection& conn, const RemoteOp& op);

}  // namespace quorvel::replay
