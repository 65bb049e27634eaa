// The last step of moving an item to another space, run on the source after
// the target has committed its copy: deleting the source item, but only when
// it is exactly as it was exported and all of its image bytes are here.
// Otherwise the source item stays, next to its copy in the target, and the
// user is told why; nothing retries the deletion later.
//
// One deferred transaction on the source connection. The caller holds the
// source space's database lock, then its clock lock, and no lock of the
// target.
#pragma once

#include <string>
#include <variant>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "move_item/package.h"

namespace quorvel::move_item {

// The source item was deleted; its tombstone is the only op written.
struct Deleted {
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
// The source item had been deleted already (here or by a replayed tombstone).
struct AlreadyGone {
  friend bool operator==(const AlreadyGone&, const AlreadyGone&) = default;
};
// The source item was left unchanged, for the reason given.
struct Kept {
  std::string reason;

  friend bool operator==(const Kept&, const Kept&) = default;
};

using FinalizeOutcome = std::variant<Deleted, AlreadyGone, Kept>;

// Uses only the package's item id and fingerprint. AlreadyGone, Kept and
// every error leave the source space unchanged.
Result<FinalizeOutcome> finalize_source(db::Connection& conn, clock::Clock& clock,
                                        const MovePackage& package);

}  // namespace quorvel::move_item
