// The user operations on one card of the board and its own fields: creating
// a task (always the first card of `todo`), renaming it, setting or clearing
// its due day and its priority, and adding or removing its topics.
//
// Every operation of the task module follows one pattern: the checks that
// need no database first; then one deferred transaction that reads, checks,
// writes rows through the repository and appends each op right after the
// write it records; then COMMIT. A write that must change exactly one row and
// changes another number is refused with a sentence naming the count. Any
// refusal or failure after BEGIN rolls rows and ops back together; database
// errors (a schema trigger's or CHECK's text included) come back unchanged.
// An operation that finds nothing to do succeeds without a write or an op.
//
// The caller holds the space's database lock and then its clock lock for
// the whole call; the module keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::task {

// The title is trimmed; a due day is a canonical "YYYY-MM-DD" day; a
// priority is 1 (low), 2 (medium) or 3 (high). A topic id, when given, is
// linked to the new task and must name a topic. Returns the new task's id.
Result<std::string> create(db::Connection& conn, clock::Clock& clock, std::string_view title,
                           std::optional<std::string_view> due_on,
                           std::optional<int64_t> priority,
                           std::optional<std::string_view> topic_id);
// The next three change a live task only (not in the recycle bin, not sealed).
Status rename(db::Connection& conn, clock::Clock& clock, std::string_view id,
              std::string_view title);
// No day clears it.
Status set_due(db::Connection& conn, clock::Clock& clock, std::string_view id,
               std::optional<std::string_view> due_on);
// No priority clears it.
Status set_priority(db::Connection& conn, clock::Clock& clock, std::string_view id,
                    std::optional<int64_t> priority);

// Links an existing topic to a live task; a link already there is no error.
Status add_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                 std::string_view topic_id);
// Links the topic bearing the trimmed title (exactly), creating and placing
// it when there is none; returns the topic's id.
Result<std::string> add_topic_by_title(db::Connection& conn, clock::Clock& clock,
                                       std::string_view id, std::string_view title);
// Unlinks a topic from a live task; a link that is not there is no error.
// The task stays in its column.
Status remove_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                    std::string_view topic_id);

}  // namespace quorvel::task
