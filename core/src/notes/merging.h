// Merging topics: every item of each source topic is re-linked to the
// surviving topic and the sources are deleted, in one transaction, with the
// link ops of each re-linked item. Conventions as in notes/ideas.h. The
// caller holds the space's database lock and then its clock lock; no state
// of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::notes {

// Merges the sources (in list order) into the target, optionally renaming
// the target; the sources are gone before the new title is checked, so the
// target may take a source's title. Returns the target's id.
Result<std::string> merge_topics(db::Connection& conn, clock::Clock& clock,
                                 const std::vector<std::string>& source_ids,
                                 std::string_view target_id,
                                 std::optional<std::string_view> new_title);

}  // namespace quorvel::notes
