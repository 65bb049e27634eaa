// Filing ideas under topics and taking topics off them. Filing an inbox idea
// moves it to `filed`; removing the last topic of a filed idea moves it back
// to `inbox`. Conventions as in notes/ideas.h. The caller holds the space's
// database lock and then its clock lock; no state of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::notes {

// Files the idea under an existing topic (by id) or under a title, creating
// the topic when no topic bears it; exactly one of the two must be given.
// Returns the id of the topic filed under.
Result<std::string> file_to_topic(db::Connection& conn, clock::Clock& clock,
                                  std::string_view item_id,
                                  std::optional<std::string_view> topic_id,
                                  std::optional<std::string_view> new_title);

// Removes the link between an idea and a topic; a link that does not exist
// is no error and writes nothing.
Status remove_topic(db::Connection& conn, clock::Clock& clock, std::string_view item_id,
                    std::string_view topic_id);

}  // namespace quorvel::notes
