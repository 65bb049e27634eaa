// The account half of the PostgreSQL store: accounts, their devices and
// roster revisions, as store.h describes each function. Each call runs one
// transaction of its own on `conn` and leaves nothing behind when it
// returns an Outcome other than Ok or an Error. The roster changes lock the
// account's row first, so the seat limit and the last-admin rule hold when
// several relay processes change one account at once.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/pg_connection.h"
#include "store/store.h"

namespace quorvel::relay::store::pg {

// Locks the account's row to the end of the open transaction: every roster
// change of one account, from any process, waits here for the one before,
// and so does a device coming online. False when the account does not
// exist.
Result<bool> lock_account(Connection& conn, const std::string& account);

Result<Outcome> create_account(Connection& conn, const DeviceRow& first);

Result<std::optional<DeviceRow>> find_device(Connection& conn, const std::string& device);

Result<Roster> roster(Connection& conn, const std::string& account);

// An account that does not exist is an Error, not an Outcome: the caller
// has found the account through one of its devices before.
Result<RosterChange> register_device(Connection& conn, const DeviceRow& device,
                                     const std::string& opener, uint32_t seat_limit);

Result<RosterChange> admin_device(Connection& conn, const std::string& account,
                                  const std::string& by, const std::string& target,
                                  sync_proto::DeviceAction action, int64_t now_ms);

}  // namespace quorvel::relay::store::pg
