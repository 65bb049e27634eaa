// The outcome of a whole move as the notebook page receives it: one of five
// variants, written as one compact JSON object whose first member "outcome"
// names the variant, its other members following in a fixed order.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <variant>

#include "base/result.h"
#include "move_item/finalize.h"
#include "move_item/package.h"

namespace quorvel::move_item {

// The target has the item under new_id and the source no longer has it:
// deleted by this move (false) or gone already (true).
struct Moved {
  std::string new_id;
  bool source_already_gone = false;

  friend bool operator==(const Moved&, const Moved&) = default;
};
// The target has the item; the source item was left in place.
struct CopiedButSourceKept {
  std::string new_id;
  std::string reason;

  friend bool operator==(const CopiedButSourceKept&, const CopiedButSourceKept&) = default;
};
// The target has the item; the finalizing step failed or was not run, so the
// source may still have it.
struct CopiedButSourceUnconfirmed {
  std::string new_id;
  std::string error;

  friend bool operator==(const CopiedButSourceUnconfirmed&,
                         const CopiedButSourceUnconfirmed&) = default;
};

// ImagesPending and DanglingRefs (package.h) end a move at the export:
// nothing was copied.
using MoveResult = std::variant<Moved, CopiedButSourceKept, CopiedButSourceUnconfirmed,
                                ImagesPending, DanglingRefs>;

// The result once the target has committed its copy under new_id, from what
// the finalizing step gave: its outcome, its error, or the error that kept it
// from running.
MoveResult result_after_finalize(std::string new_id, const Result<FinalizeOutcome>& finalized);

// {"outcome":"moved","new_id":..,"source_already_gone":false}
// {"outcome":"copied_but_source_kept","new_id":..,"reason":..}
// {"outcome":"copied_but_source_unconfirmed","new_id":..,"error":..}
// {"outcome":"images_pending","count":N}
// {"outcome":"dangling_refs","seqs":[N,..]}
std::string move_result_json(const MoveResult& result);

}  // namespace quorvel::move_item
