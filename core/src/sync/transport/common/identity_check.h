// The identity checks a running sync runtime repeats before it serves data:
// whether an identity switch (a new device identity for a new epoch) keeps
// ordinary sync closed, and whether the identity the runtime started with
// is still the space's configuration. A server change does not make an
// identity stale: server_url is not part of it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"
#include "spaces/shared_handle.h"

namespace quorvel::sync::transport {

// Why ordinary sync must stay closed, or nullopt when no identity switch is
// under way. The reason is a result, not an error: the caller shows it and
// keeps sync closed. Only a read failure is an error. Needs the database
// lock held.
Result<std::optional<std::string>> pending_identity_block(db::Connection& conn);

// True only when no identity switch blocks sync and the loaded configuration
// has exactly these four values. Any error reads as false. Needs the
// database lock held.
bool identity_still_current_conn(db::Connection& conn, std::string_view account_id,
                                 std::string_view device_id,
                                 std::span<const unsigned char, 32> k_acc,
                                 std::span<const unsigned char, 32> device_key);

// The same on the shared connection; takes its lock itself, so the caller
// must not hold it.
bool identity_still_current(const spaces::SharedConnection& conn, std::string_view account_id,
                            std::string_view device_id, std::span<const unsigned char, 32> k_acc,
                            std::span<const unsigned char, 32> device_key);

}  // namespace quorvel::sync::transport
