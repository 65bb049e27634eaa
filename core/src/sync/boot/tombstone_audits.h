// Read-only audits of the places the field registers do not reach: no row
// survives a tombstone op, every comment row is exactly what its create op
// describes, and the space and device profile registers have a row exactly
// when they have ops, holding the last-writer-wins value.
//
// Each gives nothing or its first failing check as a complete sentence; a
// database error comes back as SQLite's own text. They run their statements
// inside whatever transaction the caller holds, with the database lock of
// the connection held, and write nothing.
//
// `schema_prefix` goes in front of every table: "" for the main database or
// "boot." for the snapshot attached during an import; any other prefix is a
// programming error of the caller and is refused with an internal-error
// sentence before any SQL is built. `label` names that database in the
// messages ("本库", "本机", "快照").
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

// Main tables only: items, topics, images and comments with a tombstone op
// must have no row; a board column with a tombstone op must carry its mark.
Status audit_tombstone_resurrection(db::Connection& conn);

Status audit_comment_semantics(db::Connection& conn, std::string_view schema_prefix,
                               std::string_view label);
Status audit_space_profile_semantics(db::Connection& conn, std::string_view schema_prefix,
                                     std::string_view label);
Status audit_device_profile_semantics(db::Connection& conn, std::string_view schema_prefix,
                                      std::string_view label);

}  // namespace quorvel::sync::boot
