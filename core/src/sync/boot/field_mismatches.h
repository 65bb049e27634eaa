// The check that a table's rows agree with the op log they were built from:
// how many rows born by a create op hold, in one column, something other
// than the last-writer-wins value of that field in the log. Used by the
// audits of initial sync and by the board audits, on the main database or on
// an attached one.
//
// Read-only, one statement inside whatever transaction the caller holds; the
// caller holds the database lock of the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

// Counts the rows of `table` whose `id` has an op of kind create for
// `entity` in the op log and whose column `field` IS NOT the field's winner:
// of the create op's payload member `create_key` and the `value` of every
// set_field op naming `field`, the one with the greatest HLC. Texts count
// whole: one holding U+0000 is compared past it, and a field name that only
// starts with `field` does not name it.
//
// `schema_prefix` goes in front of both tables: empty for the main database,
// or "boot." for the attached snapshot; nothing else. `create_key` is
// nullopt for a field that no create op carries (its birth value is NULL). The prefix,
// `table`, `field` and `create_key` are names of the code, never input; a
// name that is not a plain SQL identifier is refused with an internal-error
// sentence before any SQL is built. Database errors come back unchanged.
Result<int64_t> count_field_mismatches(db::Connection& conn, std::string_view schema_prefix,
                                       std::string_view entity, std::string_view table,
                                       std::string_view field,
                                       std::optional<std::string_view> create_key);

}  // namespace quorvel::sync::boot
