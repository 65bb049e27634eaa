// The examination of a received snapshot file before the import attaches it
// to the space's connection: nothing of the file reaches that connection
// until it has shown, on a read-only connection of its own (defensive mode,
// cell size checks, no memory map, schema not trusted), that it is a sound
// database of exactly this space's schema.
//
// Internal to the import; safe from any thread for a file nobody writes.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::boot {

// Refuses, each with a sentence of its own ending "拒导入": a path not
// directly inside a ".boot" directory; anything but a regular file (a
// symbolic link included); a file that is not a SQLite database in
// rollback-journal mode; one whose PRAGMA quick_check is not "ok"; another
// user_version than `space`'s (the import's version text); a schema that is
// not exactly `space`'s: the same tables with the same columns, the same
// indexes and triggers by name with the same SQL (compared in normal form),
// and nothing else, no view and no virtual table.
Status check_received_file(db::Connection& space, const std::filesystem::path& path);

}  // namespace quorvel::sync::boot
