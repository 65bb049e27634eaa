// The user operations on the life of one idea: capture into the inbox, edit,
// the recycle bin (archive, restore, purge one or all) and deleting an inbox
// idea outright.
//
// Every operation of the notes module follows one pattern: the checks that
// need no database first; then one deferred transaction that reads, checks,
// writes rows through the repository and appends each op right after the
// write it records; then COMMIT. Any refusal after BEGIN rolls rows and ops
// back together. Refusals are complete sentences; database failures come
// back as the database's own error (a schema trigger's text included).
//
// The caller holds the space's database lock and then its clock lock for
// the whole call; the module keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::notes {

// Stores the content exactly as typed (empty accepted) as a new inbox idea;
// returns its id.
Result<std::string> capture(db::Connection& conn, clock::Clock& clock, std::string_view content);
// Replaces the content of an item outside the recycle bin (ideas and tasks).
Status edit(db::Connection& conn, clock::Clock& clock, std::string_view id,
            std::string_view content);
Status archive(db::Connection& conn, clock::Clock& clock, std::string_view id);
Status restore(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Deletes an idea that is in the recycle bin.
Status purge(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Deletes a live inbox idea.
Status delete_inbox(db::Connection& conn, clock::Clock& clock, std::string_view id);
// Empties the ideas' recycle bin; returns how many ideas were deleted.
Result<uint64_t> purge_all_archived(db::Connection& conn, clock::Clock& clock);

}  // namespace quorvel::notes
