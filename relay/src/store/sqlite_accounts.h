// The account half of the SQLite store: accounts, their devices and roster
// revisions, as store.h describes each function. Each call runs one
// transaction of its own on `conn` (BEGIN IMMEDIATE for the writes) and
// leaves nothing behind when it returns an Outcome other than Ok or an
// Error.
//
// No state of its own; `conn` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "db/sqlite.h"
#include "store/store.h"

namespace quorvel::relay::store::sqlite {

Result<Outcome> create_account(db::Connection& conn, const DeviceRow& first);

Result<std::optional<DeviceRow>> find_device(db::Connection& conn, const std::string& device);

Result<Roster> roster(db::Connection& conn, const std::string& account);

// An account that does not exist is an Error, not an Outcome: the caller
// has found the account through one of its devices before.
Result<RosterChange> register_device(db::Connection& conn, const DeviceRow& device,
                                     const std::string& opener, uint32_t seat_limit);

Result<RosterChange> admin_device(db::Connection& conn, const std::string& account,
                                  const std::string& by, const std::string& target,
                                  sync_proto::DeviceAction action, int64_t now_ms);

}  // namespace quorvel::relay::store::sqlite
