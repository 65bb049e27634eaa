// The check that a table's rows agree with the op log they were built from:
// how many rows born by a create op hold, in one column, something other
// than the last-writer-wins value of that field in the log. Used by the
// audits of initial sync and by the board audits, on the main database or on
// an attached one.
//
// Read-only, inside whatever transaction the caller holds; the caller holds
// the database lock of the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

// One op-changed column of a table: `column` is also the field name its
// set_field ops carry; `birth_field` is the create payload's member that
// holds its birth value, or nullopt for a field that no create op carries
// (its birth value is NULL).
struct FieldRegister {
  std::string_view column;
  std::optional<std::string_view> birth_field;
};

// For each register, in the order given, the number of rows of `table`
// whose `id` has an op of kind create for `entity` in the op log and whose
// column IS NOT the field's winner: of the create op's `birth_field` member
// and the `value` of every set_field op naming the column, the one with the
// greatest HLC. Texts count whole: one holding U+0000 is compared past it,
// and a field name that only starts with the column's does not name it.
//
// The log is read once for all the registers, each op's field name parsed
// once, and each row compared once against all its winners.
//
// `schema_prefix` goes in front of both tables: empty for the main database,
// or "boot." for the attached snapshot; nothing else. The prefix, `table`,
// the columns and birth fields are names of the code, never input; a name
// that is not a plain SQL identifier is refused with an internal-error
// sentence before any SQL is built. Database errors come back unchanged.
Result<std::vector<int64_t>> count_register_mismatches(db::Connection& conn,
                                                       std::string_view schema_prefix,
                                                       std::string_view entity,
                                                       std::string_view table,
                                                       std::span<const FieldRegister> registers);

// The same count for the one register {field, create_key}.
Result<int64_t> count_field_mismatches(db::Connection& conn, std::string_view schema_prefix,
                                       std::string_view entity, std::string_view table,
                                       std::string_view field,
                                       std::optional<std::string_view> create_key);

}  // namespace quorvel::sync::boot
