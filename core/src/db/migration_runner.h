// Internal steps of the migration runner. db::run_migrations (migrations.h)
// is the entry point for the application; these are exposed so that the
// steps can be exercised on their own, in particular with a migration list
// other than the built-in one.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "db/migrations.h"
#include "db/sqlite.h"

namespace quorvel::db {

// The runner over an arbitrary list (ascending versions). run_migrations
// calls it with MIGRATIONS; tests call it with lists of their own to reach
// the refusals that the built-in texts never trigger. Which runner form an
// entry takes depends only on its version (below 29: first form).
Status run_migrations_from(Connection& conn, std::span<const Migration> list, int64_t target);

// PRAGMA user_version.
Result<int64_t> read_user_version(Connection& conn);

// PRAGMA foreign_keys as a boolean.
Result<bool> foreign_keys_on(Connection& conn);

// One migration of version 29 or later inside its own immediate
// transaction: the body under the migration authorizer, the foreign-key
// check, the version write and the commit, or a rollback of all of it.
// Foreign-key preparation is the caller's.
Status apply_runner_owned_txn(Connection& conn, const Migration& migration);

}  // namespace quorvel::db
