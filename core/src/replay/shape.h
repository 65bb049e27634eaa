// The strict shape check of a remote op: from the op alone, without the
// database, whether it is a well-formed op of this version's vocabulary.
// An op that passes can be applied without further doubt about its form.
// Pure; cheap enough to repeat for every quarantined op.
#pragma once

#include "replay/op_result.h"
#include "replay/remote_op.h"

namespace quorvel::replay {

OpStatus validate_op_shape(const RemoteOp& op);

}  // namespace quorvel::replay
