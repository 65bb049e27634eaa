// What the relay keeps on disk, behind one narrow interface: accounts, their
// devices (public key, admin flag, registered and revoked times), each
// account's roster revision, and one mailbox per device. Everything else of
// a relay on its own (presence, pairing slots, connection queues) lives in
// memory; relays that share one PostgreSQL database keep what they must
// know of each other in that database too (nodes/nodes.h).
//
// A backend fills a Store with its functions (open_sqlite_store for SQLite,
// open_postgres_store for PostgreSQL); the hub never sees which one it
// talks to. Every function runs one transaction of its own and is called
// from the relay's one storage thread, never from the network thread. A failure of the database itself (disk
// full, a corrupt file) comes back as an Error with the backend's message;
// the answers that input decides (an existing account, a full seat count)
// are Outcomes, never Errors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync_proto/device_action.h"
#include "sync_proto/roster_entry.h"

namespace quorvel::relay::store {

// The ways a write can be refused by what is already stored.
enum class Outcome {
  Ok,
  AccountExists,  // create_account: the account id is taken
  DeviceIdTaken,  // a device id that was ever registered, revoked ones included
  SeatLimit,      // the account already has `seat_limit` devices that are not revoked
  NoSuchDevice,   // the device is not a live (unrevoked) device of that account
  LastAdmin,      // the change would leave the account without an admin
  NotAdmin,       // admin_device: the asking device is no live admin of the account
  OpenerGone,     // register_device: the opener is no live device of the account
  MailboxFull,    // a recipient's waiting mail would pass the quota
};

struct DeviceRow {
  std::string account;
  std::string device;
  std::vector<uint8_t> pubkey;
  bool admin = false;
  int64_t registered_ms = 0;
  std::optional<int64_t> revoked_ms;
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// The live devices of an account in the order they were registered, under
// the account's current revision. Every change of the roster (a device
// registered, revoked, made or unmade admin) raises the revision by one;
// a new account starts at 1.
struct Roster {
  uint64_t revision = 0;
  std::vector<sync_proto::RosterEntry> devices;
  friend bool operator==(const Roster&, const Roster&) = default;
};

// The result of a roster change: the outcome and, when Ok, the roster
// after it.
struct RosterChange {
  Outcome outcome = Outcome::Ok;
  Roster roster;
};

// One waiting message of a device's mailbox. `id` rises in the order the
// messages were stored, over all mailboxes.
struct MailRow {
  int64_t id = 0;
  std::string from;  // the sending device
  std::string to;    // as the sender wrote it: the recipient's id or "*"
  std::vector<uint8_t> blob;
  int64_t stored_ms = 0;
};

// The `to` of mail for all of the account's devices but the sender.
inline constexpr std::string_view kToEveryOtherDevice = "*";

struct Store {
  // Creates the account with `first` as its one device, an admin, at
  // revision 1. AccountExists when the account id is known;
  // DeviceIdTaken when the device id was ever registered.
  std::function<Result<Outcome>(const DeviceRow& first)> create_account;

  // The device's row, revoked or not, or none when the id was never
  // registered.
  std::function<Result<std::optional<DeviceRow>>(const std::string& device)> find_device;

  // The account's current roster; an unknown account has revision 0 and no
  // devices.
  std::function<Result<Roster>(const std::string& account)> roster;

  // Adds a device (not an admin) to an existing account on behalf of
  // `opener`, the device that opened the pairing: OpenerGone unless the
  // opener is a live device of the account when the device is written
  // (decided in the same transaction, so a removal that commits first
  // wins); DeviceIdTaken; SeatLimit when the account has `seat_limit` live
  // devices already.
  std::function<Result<RosterChange>(const DeviceRow& device, const std::string& opener,
                                     uint32_t seat_limit)>
      register_device;

  // `by`, the asking device, acts on `target`: NotAdmin unless `by` is a
  // live admin of `account` when the change is written (decided in the
  // same transaction, so a demotion or removal of `by` that commits first
  // wins). Remove revokes `target` at `now_ms` (its id stays taken) and
  // deletes its waiting mail in the same transaction; GrantAdmin and
  // RevokeAdmin set its flag. NoSuchDevice when `target` is not a live
  // device of `account`; LastAdmin when Remove or RevokeAdmin would leave
  // no live admin. A change that changes nothing (granting an admin) is Ok
  // and leaves the revision as it is.
  std::function<Result<RosterChange>(const std::string& account, const std::string& by,
                                     const std::string& target, sync_proto::DeviceAction action,
                                     int64_t now_ms)>
      admin_device;

  // Stores one message in the mailbox of every device of `recipients`.
  // Mail to one device (`to` names it) is all or none: MailboxFull when one
  // recipient would pass `quota_bytes` of waiting blobs. Mail to "*" goes to
  // every recipient with room, and one whose mailbox it would overfill
  // misses it (its id is 0), so that one full mailbox does not stop the
  // account's broadcast; MailboxFull only when no recipient took it.
  // Returns each recipient's new row id, in the order of `recipients`, when
  // Ok.
  struct MailPut {
    Outcome outcome = Outcome::Ok;
    std::vector<int64_t> ids;
  };
  std::function<Result<MailPut>(std::span<const std::string> recipients, const std::string& from,
                                const std::string& to, std::span<const uint8_t> blob,
                                int64_t now_ms, uint64_t quota_bytes)>
      put_mail;

  // Up to `max_rows` waiting messages of `device` whose id is above
  // `after_id`, oldest first, never passing `max_bytes` of blobs, except
  // that the first row always goes (alone, when it is larger).
  std::function<Result<std::vector<MailRow>>(const std::string& device, int64_t after_id,
                                             size_t max_rows, size_t max_bytes)>
      mail_after;

  // Forgets delivered messages; unknown ids are passed over.
  std::function<Status(std::span<const int64_t> ids)> delete_mail;

  // Drops every message stored before `cutoff_ms`; returns how many.
  std::function<Result<uint64_t>(int64_t cutoff_ms)> purge_mail_before;
};

// Opens (creating when missing) the relay database at `path` in WAL mode
// with its schema, after taking the exclusive lock on `path`.lock that
// keeps every other relay process off the file while the store lives.
// Refuses a file that another relay holds, and a file that is damaged, not
// the relay's or not writable (sqlite_schema.h), leaving it untouched.
// ":memory:" gives a private database for tests (no lock).
Result<Store> open_sqlite_store(const std::string& path);

// Connects to the PostgreSQL database that `conninfo` names (a libpq
// connection string or URI) and creates or migrates its schema. Several
// relay processes may open one database and use it at once: each function
// locks the rows it checks, so the seat limit, the last-admin rule and the
// mail quota hold across them. Defined in quorvel_relay_store_pg.
Result<Store> open_postgres_store(const std::string& conninfo);

}  // namespace quorvel::relay::store
