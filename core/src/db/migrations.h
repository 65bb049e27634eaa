// The space schema's migrations: the built-in, ordered list that takes a
// space database from an empty file (user_version 0) to the current schema,
// and the runner that applies it.
//
// Versions 1 to 28 are the first runner form: each text owns its transaction
// (and, where it rebuilds a table others refer to, its foreign-key pragmas).
// From version 29 on a text is a transaction body only: the runner opens an
// immediate transaction, refuses transaction control, ATTACH, savepoints and
// user_version inside the body, checks foreign keys, writes the version and
// commits, so body and version commit together or not at all.
//
// Thread safety: none of its own; the caller serialises use of the
// connection (the space's database lock).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::db {

// The schema version this program writes; a file with a larger user_version
// belongs to a newer program and is never opened or migrated.
inline constexpr int64_t LATEST_SCHEMA_VERSION = 37;

// The first version whose text is a body for the runner-owned transaction.
inline constexpr int64_t FIRST_RUNNER_OWNED_VERSION = 29;

// Apply every migration: the target that every caller in the system passes.
inline constexpr int64_t ALL_MIGRATIONS = std::numeric_limits<int64_t>::max();

// What a migration needs from foreign keys while its body runs.
enum class ForeignKeys {
  // Foreign keys stay on; the connection must already have them on.
  Enforced,
  // The runner turns foreign keys off around the body (a rebuild of a table
  // that others refer to) and checks them before committing. Only honoured
  // by the runner-owned form.
  DisabledDuringBody,
};

// "Enforced" or "DisabledDuringBody"; appears in the runner's messages.
std::string_view debug_name(ForeignKeys foreign_keys);

struct Migration {
  int64_t version;
  ForeignKeys foreign_keys;
  // UTF-8; may hold several statements and comments.
  std::string_view sql;
};

// Versions 1 to 37 in ascending order without gaps. Constant-initialised.
extern const std::array<Migration, LATEST_SCHEMA_VERSION> MIGRATIONS;

// Applies every entry of MIGRATIONS whose version is greater than the file's
// user_version at the start of the call and not greater than `target`.
// The connection must have foreign keys on (version 29 and later refuse to
// run otherwise) and must not be inside a transaction. Refusals made by the
// runner itself carry SQLITE_MISUSE; SQLite's own errors pass unchanged.
Status run_migrations(Connection& conn, int64_t target);

}  // namespace quorvel::db
