// Opening a database under a staging name, for the code that builds a space
// file before publishing it. Unlike db::open it keeps SQLite's default
// rollback journal ("delete"), so that the closed file is self-contained,
// and it leaves migrating to the caller. Internal to the module; no state.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::spaces::staging {

// Opens the (already created) file with db::open's flags: read-write,
// create, URI names, no SQLite mutex. The error is SQLite's.
Result<db::Connection> open(const std::filesystem::path& path);

// The busy timeout of db::open, then foreign keys on. The error is SQLite's.
Status configure(db::Connection& conn);

}  // namespace quorvel::spaces::staging
