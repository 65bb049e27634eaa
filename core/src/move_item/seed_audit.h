// The check that a space's six built-in board columns are as every device of
// the space must have them, run before an item moved in from another space
// is written: a space whose seed rows were damaged or rewritten is no target.
// Read-only, one statement per seed inside the caller's transaction; the
// caller holds the space's database lock.
#pragma once

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::move_item {

// Compares each seed row with board::SEED_COLUMNS in table order and stops at
// the first difference: kind, system flag and creation time of every seed,
// and also title, position and tombstone of the two idea seeds (the task
// seeds' titles, positions and tombstones are user data). Each refusal is a
// complete sentence naming the seed, the stored and the expected value.
Status audit_seed_columns(db::Connection& conn);

}  // namespace quorvel::move_item
