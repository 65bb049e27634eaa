// The sync configuration kept in the space's own sync_meta table: the
// single-key accessors, the reading of a joined space's account, and the
// writes that join, leave and move a space's account (save_config,
// clear_config, set_server). A space's configuration is absent (no account),
// complete, or damaged (some rows only), and every reader tells the three
// apart.
//
// All functions run on the space's connection with its database lock held.
// A failure is one sentence of this module or the database's own text; the
// multi-row writes are one transaction each and leave the table as it was
// when they fail.
#pragma once

#include <array>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"
#include "sync/crypto/secret_key.h"

namespace quorvel::sync::transport {

using Key32 = std::array<unsigned char, 32>;

// A joined space's account; built only by load_config. Deliberately has no
// printable form: the keys are crypto::SecretKey32, which nothing can format, and no
// operator<< or formatter of this record may be added (status texts, events,
// log lines and standard error never carry a key).
struct SyncConfig {
  std::string account_id;
  crypto::SecretKey32 k_acc;       // the account's key: root of every message key
  crypto::SecretKey32 device_key;  // this device's Ed25519 signing-key seed
  std::string server_url;  // as stored; ws_endpoint completes it when dialling
  std::string device_id;
};

// What a test framework prints for a configuration (it would otherwise dump
// the record's raw bytes, keys included): the ids and the address, with the
// keys replaced by a placeholder.
void PrintTo(const SyncConfig& config, std::ostream* out);

// One sync_meta value; nullopt when the key has no row.
Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key);
// Every row, ordered by key (byte order).
Result<std::map<std::string, std::string>> meta_all(db::Connection& conn);
// Inserts or overwrites one row, inside the caller's transaction.
Status meta_put(db::Connection& conn, std::string_view key, std::string_view value);

// The stored account id; nullopt when the space has joined no account.
Result<std::optional<std::string>> account_id(db::Connection& conn);

// nullopt when none of the four account rows exists; the configuration when
// all do; an error for a partial set, a missing device id or a damaged key.
Result<std::optional<SyncConfig>> load_config(db::Connection& conn);
// True when any of the four account rows exists: a complete configuration or
// a damaged one. Reads nothing else and never fails on a damaged value.
Result<bool> has_config_rows(db::Connection& conn);

// Joins the space to an account: account_id, k_acc, device_key and
// server_url (unchanged) as plain inserts, so any leftover row of those keys
// fails the call with the database's constraint text. `founding` (this
// device creates the account) also stamps bootstrapped_at with the current
// time and sets epoch to "2". Refuses a space that already has an account
// with "本机已加入账户". Opens its own transaction: the caller must not be
// inside one.
Status save_config(db::Connection& conn, std::string_view account_id,
                   std::span<const unsigned char, 32> k_acc,
                   std::span<const unsigned char, 32> device_key, std::string_view server_url,
                   bool founding);

// Strips the sync identity (for a restored copy): the account rows,
// last_pushed, bootstrapped_at and every pending identity row. device_id,
// epoch, last_hlc and the LAN rows stay. Missing rows are no error. Opens
// its own transaction.
Status clear_config(db::Connection& conn);

// Moves a joined space to another server: checks the typed address with
// ws_endpoint (its refusal comes first and stores nothing), then stores it
// without surrounding white space and trailing "/"; the "/ws" completion is
// not stored. The caller tells the running runtime afterwards.
Status set_server(db::Connection& conn, std::string_view address);

// The recovery code of the account key; "尚未加入账户" without an account.
Result<std::string> recovery_code(db::Connection& conn);

// True while any row of an identity switch in progress exists.
Result<bool> has_pending_identity_material(db::Connection& conn);

// Exactly 64 hex digits (either case) into 32 bytes.
Result<Key32> unhex32(std::string_view text);

}  // namespace quorvel::sync::transport
