// How a task leaves the board and comes back: the task recycle bin (delete,
// restore, delete for good one or all) and the sealed book of finished work
// (seal one card or every card of `done`, unseal). A sealed task is history:
// the schema refuses any change to it other than unsealing, and refuses to
// delete it. None of these touches done_at, by which the sealed book orders.
//
// Conventions as in task/tasks.h. The caller holds the space's database lock
// and then its clock lock for the whole call; no state of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::task {

// Live task -> recycle bin, keeping its column and key.
Status archive(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Recycle bin -> the last card of the column it was deleted from, even a
// column deleted in the meantime.
Status restore(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Deletes a task of the recycle bin for good; its links, revisions, comments
// and images go with the row, and one tombstone op stands for all of them.
Status purge(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Empties the task recycle bin; returns how many tasks were deleted.
Result<uint64_t> purge_all(db::Connection& conn, clock::Clock& clock);
// Live task of `done` -> sealed.
Status seal(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Every live task of `done` -> sealed with one time; returns how many.
Result<uint64_t> seal_all(db::Connection& conn, clock::Clock& clock);
// Sealed -> the last card of `done`.
Status unseal(db::Connection& conn, clock::Clock& clock, std::string_view id);

}  // namespace quorvel::task
