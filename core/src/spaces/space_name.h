// A space's name: the `name` of the single space_profile row. Changes are
// synchronised as a "space" set_field op written in the same transaction.
// Callers that change a running space hold its database lock, then its clock
// lock, for the whole call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::spaces {

// The name, or nullopt when the space has none (no row, or NULL).
Result<std::optional<std::string>> space_name(db::Connection& conn);

// Trims and stores the name with its op; the unchanged name writes nothing.
Status set_space_name(db::Connection& conn, clock::Clock& clock, std::string_view name);

// Moves a name that older versions kept in sync_meta under `space_name` into
// the profile (with its op) and removes the old row. A blank legacy value is
// only removed; a non-canonical one refuses the open and changes nothing.
Status heal_legacy_space_name(db::Connection& conn, clock::Clock& clock);

}  // namespace quorvel::spaces
