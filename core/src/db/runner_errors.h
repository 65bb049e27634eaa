// Errors that the storage layer makes itself (not SQLite): they travel as
// database errors of SQLite's "misuse" class, so callers treat them like any
// other database error, and their text is shown unchanged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quorvel::db {

inline Error misuse_error(std::string message) { return Error{std::move(message), SQLITE_MISUSE}; }

// The refusal of a file whose user_version is larger than this program's.
Error newer_schema_error(int64_t file_version);

}  // namespace quorvel::db
