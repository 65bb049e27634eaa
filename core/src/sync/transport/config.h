// The sync configuration kept in the space's own sync_meta table: the
// single-key accessors and the reading of a joined space's account. A space's
// configuration is absent (no account), complete, or damaged (some rows only),
// and every reader tells the three apart.
//
// All functions run on the space's connection with its database lock held.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvel::sync::transport {

using Key32 = std::array<unsigned char, 32>;

// A joined space's account; built only by load_config.
struct SyncConfig {
  std::string account_id;
  Key32 k_acc{};       // the account's key: root of every message key
  Key32 device_key{};  // this device's Ed25519 signing-key seed
  std::string server_url;
  std::string device_id;
};

// One sync_meta value; nullopt when the key has no row.
Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key);
// Every row, ordered by key (byte order).
Result<std::map<std::string, std::string>> meta_all(db::Connection& conn);
// Inserts or overwrites one row, inside the caller's transaction.
Status meta_put(db::Connection& conn, std::string_view key, std::string_view value);

// nullopt when none of the four account rows exists; the configuration when
// all do; an error for a partial set, a missing device id or a damaged key.
Result<std::optional<SyncConfig>> load_config(db::Connection& conn);
// True when any of the four account rows exists: a complete configuration or
// a damaged one. Reads nothing else and never fails on a damaged value.
Result<bool> has_config_rows(db::Connection& conn);

// True while any row of an identity switch in progress exists.
Result<bool> has_pending_identity_material(db::Connection& conn);

// Exactly 64 hex digits (either case) into 32 bytes.
Result<Key32> unhex32(std::string_view text);

}  // namespace quorvel::sync::transport
