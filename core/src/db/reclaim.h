// Free-page reclaim: once per open, gives free pages back to the file system
// when they are both many and a large share of the file, and truncates the
// write-ahead log. It never fails; it only reports on standard error.
#pragma once

#include "db/sqlite.h"

namespace quorvel::db {

// Measures, vacuums when due, checkpoints, and writes at most one INFO or
// WARN line per outcome to standard error. Must run in autocommit mode.
// Returns the same connection in every case.
Connection& reclaim_free_pages(Connection& conn);

}  // namespace quorvel::db
