// The user operations on topics: create, rename, colour, kind, reorder and
// delete, and the placing of a topic after the last positioned one (used
// by every path that creates a topic) with the start-up repair that gives a
// position to topics from before positions existed.
//
// Titles are unique by these operations alone (exact, case-sensitive text);
// a topic's title is stored trimmed. Conventions as in notes/ideas.h: checks
// without database first, one deferred transaction, each op right after its
// write, everything rolled back on a refusal. The caller holds the space's
// database lock and then its clock lock; no state of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::notes {

Result<std::string> create_topic(db::Connection& conn, clock::Clock& clock,
                                 std::string_view title);
Status rename_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                    std::string_view title);
// No colour clears it; a colour is "#RRGGBB" in either case, stored as given.
Status set_topic_color(db::Connection& conn, clock::Clock& clock, std::string_view id,
                       std::optional<std::string_view> color);
// The kind is trimmed; no kind or a blank one clears it.
Status set_topic_kind(db::Connection& conn, clock::Clock& clock, std::string_view id,
                      std::optional<std::string_view> kind);
// Moves the topic between the neighbours the user sees (an absent one is an
// open end).
Status reorder_topic(db::Connection& conn, clock::Clock& clock, std::string_view id,
                     std::optional<std::string_view> prev_id,
                     std::optional<std::string_view> next_id);
// The topic's links go with it; its ideas keep their stage.
Status delete_topic(db::Connection& conn, clock::Clock& clock, std::string_view id);

// Gives the topic the key after the last positioned topic and appends its
// position op. Opens no transaction: runs inside the caller's.
Status assign_new_topic_position(db::Connection& conn, clock::Clock& clock,
                                 std::string_view topic_id);
// Places every topic without a position after the positioned ones, the least
// recently updated first, in one transaction; writes nothing when none lacks
// one. In a space with a sync configuration a topic whose create op came
// from another device is left to that device's position op.
Status heal_legacy_topic_positions(db::Connection& conn, clock::Clock& clock);

}  // namespace quorvel::notes
