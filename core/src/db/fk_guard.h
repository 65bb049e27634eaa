// FkGuard: puts a connection's foreign-key setting back after a migration
// that ran with foreign keys off. Armed while a DisabledDuringBody migration
// runs; finishing it rolls back a transaction that is still open and
// restores the setting, reporting what went wrong. If the runner is left any
// other way (an early return, an exception), the destructor does the same
// silently, so a connection never leaves the runner with foreign keys off by
// accident.
#pragma once

#include <optional>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::db {

struct FkGuard {
  explicit FkGuard(Connection& connection) : conn(&connection) {}
  FkGuard(const FkGuard&) = delete;
  FkGuard& operator=(const FkGuard&) = delete;
  ~FkGuard();

  bool armed() const { return restore.has_value(); }

  Connection* conn;
  // The setting to put back (true = on); empty = nothing to restore.
  std::optional<bool> restore;
};

// Rolls back an open transaction, restores the saved setting, reads it back
// and disarms the guard. Fails, in this order of checks, with a pragma's
// error, with the refusal of SQLite to take the setting, or with the notice
// that a transaction was still open (it has been rolled back and the
// setting restored). Must only be called on an armed guard.
Status finish_fk_guard(FkGuard& guard);

}  // namespace quorvel::db
