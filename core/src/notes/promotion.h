// Turning an idea into a task and a fresh task back into an idea. Both
// change the same row: the item keeps its id, creation time, birth fields,
// topics, comments and images; only its stage and key change, and on the
// way back its due day and priority are dropped. Stage and attributes are
// written in one statement, so the schema's coupling of a column's kind and
// the task attributes holds throughout.
//
// These belong to the notes module and follow its conventions (notes/ideas.h).
// The caller holds the space's database lock and then its clock lock for the
// whole call; no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::notes {

// A live idea of `inbox` or `filed` becomes the first card of `todo` with the
// trimmed title as its text (the old text stays in the revision history).
// Returns the task's id, which is the idea's.
Result<std::string> promote_to_task(db::Connection& conn, clock::Clock& clock,
                                    std::string_view idea_id, std::string_view title);

// A live task of `todo` becomes an idea again: `filed` when it has topics,
// else `inbox`. Its text stays as it is.
Status revert_task_to_inbox(db::Connection& conn, clock::Clock& clock, std::string_view task_id);

}  // namespace quorvel::notes
