// Moving cards on the board. A card goes to the end of another column
// (transition), or is dropped at a place in a column whose cards the page
// shows all (reorder) or only partly, some being hidden by a filter
// (reorder_visible). A move rewrites the dragged card alone: its key, and
// when its column changes also its stage, updated_at and, on entering
// `done`, done_at; no other card of the column is touched.
//
// The two drops are optimistic: the page sends the column as it saw it and
// the order it wants, and the operation refuses (asking the user to retry)
// whenever the database no longer matches what the page saw, or when the
// requested order moves more than the one card. Moving into a custom column
// (not a seed) must pass the board column gate, which may refuse or write
// its latch inside the move's transaction.
//
// Same pattern as every task operation (see task/tasks.h): one deferred
// transaction, counted writes, each op right after its write, everything
// rolled back on any refusal; the caller holds the space's database lock
// and then its clock lock for the whole call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "board/gate/runtime_facts.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::task {

// Moves a live task to the end of the live task column `to`.
Status transition(db::Connection& conn, clock::Clock& clock, std::string_view id,
                  std::string_view to, const board::gate::RuntimeFacts& facts);

// A drop into a fully shown column. `from` is the card's column and `base`
// the target column's cards as the page saw them; `ordered` is the target
// column's cards as the page wants them, the dragged card included.
Status reorder(db::Connection& conn, clock::Clock& clock, std::string_view id,
               std::string_view from, std::string_view to, const std::vector<std::string>& base,
               const std::vector<std::string>& ordered, const board::gate::RuntimeFacts& facts);

// A drop into a filtered column: `base` and `after` hold only the cards the
// page shows, before and after the drop. The card lands next to its visible
// neighbour, and hidden cards keep their places around it.
Status reorder_visible(db::Connection& conn, clock::Clock& clock, std::string_view id,
                       std::string_view from, std::string_view to,
                       const std::vector<std::string>& base,
                       const std::vector<std::string>& after,
                       const board::gate::RuntimeFacts& facts);

// --- Shared by the drops. ---

// `column` is a live task column; a custom one must also pass the gate,
// whose refusal comes back unchanged.
Status ensure_live_task_column(db::Connection& conn, std::string_view column,
                               const board::gate::RuntimeFacts& facts);

// The key that puts card `id` between its two neighbours in `ordered`, which
// must contain it (else Bug). A neighbour that is no longer a live task is
// refused; two neighbours with equal keys give the key function's refusal.
Result<std::string> dropped_key(db::Connection& conn, std::string_view id,
                                const std::vector<std::string>& ordered);

}  // namespace quorvel::task
