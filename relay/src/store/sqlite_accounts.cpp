/*
 * Keeps accounts and their devices in SQLite: an account starts with one device, gains others
 * through a device it already has, and has them promoted, demoted or removed. Each writing
 * function opens an immediate transaction first and makes its checks inside it, so what a check
 * found still holds when the write follows; a refusal returns before the commit. The helpers open
 * no transaction of their own and work in the caller's. A roster change ends by raising the
 * account's revision and then reading the roster back in the same transaction.
 */
#include "store/sqlite_accounts.h"

#include <span>

namespace quorvel::relay::store::sqlite {

namespace {

using db::Connection;
using db::Statement;
using db::Transaction;

Status bind_blob(Statement& stmt, int index, std::span<const uint8_t> bytes) {
  return stmt.bind_blob(index, bytes.data(), bytes.size());
}

Result<bool> account_exists(Connection& conn, const std::string& account) {
  QV_ASSIGN(std::optional<int64_t> found,
            conn.query_int("SELECT 1 FROM accounts WHERE id = ?1", account));
  return found.has_value();
}

// Revoked devices included: an id is taken for good once registered.
Result<bool> device_id_taken(Connection& conn, const std::string& device) {
  QV_ASSIGN(std::optional<int64_t> found,
            conn.query_int("SELECT 1 FROM devices WHERE id = ?1", device));
  return found.has_value();
}

// The admin flag comes from the parameter; row.admin and row.revoked_ms are not read, so the
// caller alone decides the new device's standing.
Status insert_device(Connection& conn, const DeviceRow& row, bool admin) {
  QV_ASSIGN(Statement stmt,
            conn.prepare("INSERT INTO devices (id, account, pubkey, admin, registered_ms) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)"));
  QV_TRY(stmt.bind(1, row.device));
  QV_TRY(stmt.bind(2, row.account));
  QV_TRY(bind_blob(stmt, 3, row.pubkey));
  QV_TRY(stmt.bind(4, admin ? 1 : 0));
  QV_TRY(stmt.bind(5, row.registered_ms));
  return stmt.run();
}

// Must run in the transaction of the change it counts, and before commit_with_roster, which reads
// the revision it hands back. An account no row matches would pass unnoticed, so callers establish
// first that the account exists.
Status raise_revision(Connection& conn, const std::string& account) {
  QV_TRY(conn.execute("UPDATE accounts SET revision = revision + 1 WHERE id = ?1", account));
  return {};
}

// With admins_only false, ?2 is 0 and the last condition holds for every row; with true, only
// admin rows pass. For three live devices of which one is an admin, the results are 3 and 1.
Result<int64_t> live_count(Connection& conn, const std::string& account, bool admins_only) {
  QV_ASSIGN(std::optional<int64_t> count,
            conn.query_int("SELECT count(*) FROM devices "
                           "WHERE account = ?1 AND revoked_ms IS NULL AND (?2 = 0 OR admin = 1)",
                           account, admins_only ? 1 : 0));
  return count.value_or(0);
}

// The roster as the open transaction sees it.
Result<Roster> read_roster(Connection& conn, const std::string& account) {
  Roster result;
  QV_ASSIGN(std::optional<int64_t> revision,
            conn.query_int("SELECT revision FROM accounts WHERE id = ?1", account));
  // An unknown account is no error here: the caller gets a roster with no devices.
  if (!revision) return result;
  result.revision = static_cast<uint64_t>(*revision);
  QV_ASSIGN(Statement stmt, conn.prepare("SELECT id, admin FROM devices "
                                         "WHERE account = ?1 AND revoked_ms IS NULL ORDER BY seq"));
  QV_TRY(stmt.bind(1, account));
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QV_ASSIGN(std::string device, stmt.text_at(0));
    QV_ASSIGN(int64_t admin, stmt.int_at(1));
    result.devices.push_back({std::move(device), admin != 0});
  }
  return result;
}

// The live device's admin flag, or none when `device` is no live device
// of `account`, as the open transaction sees it.
Result<std::optional<bool>> live_admin_flag(Connection& conn, const std::string& account,
                                            const std::string& device) {
  QV_ASSIGN(std::optional<int64_t> flag,
            conn.query_int("SELECT admin FROM devices "
                           "WHERE id = ?1 AND account = ?2 AND revoked_ms IS NULL",
                           device, account));
  // "Not a live device" and "live but no admin" stay apart, because register_device accepts an
  // opener of either flag, while admin_device asks for a true one.
  if (!flag) return std::optional<bool>{};
  return std::optional<bool>{*flag != 0};
}

// The roster of a refusal is left empty, so the outcome has to be looked at before the roster is
// used.
RosterChange refused(Outcome outcome) { return RosterChange{outcome, {}}; }

// Reads the roster after a change and commits it.
Result<RosterChange> commit_with_roster(Connection& conn, Transaction& tx,
                                        const std::string& account) {
  // Read before the commit: the transaction sees its own writes, and no other writer's change can
  // slip in between, so revision and list are those this change produced.
  QV_ASSIGN(Roster after, read_roster(conn, account));
  QV_TRY(tx.commit());
  return RosterChange{Outcome::Ok, std::move(after)};
}

}  // namespace

// The first device is stored as an admin whatever first.admin says, so an account begins with the
// one live admin that admin_device then refuses to lose.
Result<Outcome> create_account(Connection& conn, const DeviceRow& first) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  QV_ASSIGN(bool account_taken, account_exists(conn, first.account));
  if (account_taken) return Outcome::AccountExists;
  QV_ASSIGN(bool device_taken, device_id_taken(conn, first.device));
  if (device_taken) return Outcome::DeviceIdTaken;
  QV_TRY(conn.execute("INSERT INTO accounts (id, revision, created_ms) VALUES (?1, 1, ?2)",
                      first.account, first.registered_ms));
  QV_TRY(insert_device(conn, first, /*admin=*/true));
  QV_TRY(tx.commit());
  return Outcome::Ok;
}

// Finds revoked devices too, with revoked_ms set; a caller that wants only live ones must check
// that field. One SELECT sees one state of the database, so no transaction is opened.
Result<std::optional<DeviceRow>> find_device(Connection& conn, const std::string& device) {
  QV_ASSIGN(Statement stmt,
            conn.prepare("SELECT account, id, pubkey, admin, registered_ms, revoked_ms "
                         "FROM devices WHERE id = ?1"));
  QV_TRY(stmt.bind(1, device));
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<DeviceRow>{};
  DeviceRow row;
  QV_ASSIGN(row.account, stmt.text_at(0));
  QV_ASSIGN(row.device, stmt.text_at(1));
  QV_ASSIGN(auto pubkey, stmt.blob_at(2));
  row.pubkey.assign(pubkey.begin(), pubkey.end());
  QV_ASSIGN(int64_t admin, stmt.int_at(3));
  row.admin = admin != 0;
  QV_ASSIGN(row.registered_ms, stmt.int_at(4));
  QV_ASSIGN(row.revoked_ms, stmt.optional_int_at(5));
  return std::optional<DeviceRow>{std::move(row)};
}

Result<Roster> roster(Connection& conn, const std::string& account) {
  // One read transaction, so the revision and the list belong together.
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  QV_ASSIGN(Roster result, read_roster(conn, account));
  QV_TRY(tx.commit());
  return result;
}

Result<RosterChange> register_device(Connection& conn, const DeviceRow& device,
                                     const std::string& opener, uint32_t seat_limit) {
  // BEGIN IMMEDIATE takes the file's write lock: no other change of any
  // account commits between these checks and the insert.
  QV_ASSIGN(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  // A missing account comes back as a failure with a message, unlike the refusals below, which are
  // successful results carrying an outcome.
  QV_ASSIGN(bool known_account, account_exists(conn, device.account));
  if (!known_account) {
    return fail("The account " + device.account + " does not exist, so the device " +
                device.device + " cannot join it.");
  }
  QV_ASSIGN(std::optional<bool> opener_flag, live_admin_flag(conn, device.account, opener));
  // Any live device of the account may open the way for another; its admin flag is not looked at.
  if (!opener_flag) return refused(Outcome::OpenerGone);
  QV_ASSIGN(bool taken, device_id_taken(conn, device.device));
  if (taken) return refused(Outcome::DeviceIdTaken);
  QV_ASSIGN(int64_t live, live_count(conn, device.account, /*admins_only=*/false));
  // The count is taken before the insert, hence >=. With a limit of 5, four live devices let a
  // fifth in and five refuse the next. Revoked devices are not counted, so removing one frees its
  // seat.
  if (live >= static_cast<int64_t>(seat_limit)) return refused(Outcome::SeatLimit);
  QV_TRY(insert_device(conn, device, /*admin=*/false));
  QV_TRY(raise_revision(conn, device.account));
  return commit_with_roster(conn, tx, device.account);
}

Result<RosterChange> admin_device(Connection& conn, const std::string& account,
                                  const std::string& by, const std::string& target,
                                  sync_proto::DeviceAction action, int64_t now_ms) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  // The asker's right as it stands under the write lock, not as it stood
  // when the request arrived.
  QV_ASSIGN(std::optional<bool> by_flag, live_admin_flag(conn, account, by));
  // A live device may always take itself out of the account (it leaves);
  // every other change needs an admin.
  const bool leaves = by == target && action == sync_proto::DeviceAction::Remove && by_flag.has_value();
  // An asker that is revoked or belongs to another account has no flag, which counts as false
  // here, so it gets the same answer as a live device without admin rights.
  if (!by_flag.value_or(false) && !leaves) return refused(Outcome::NotAdmin);
  // Looked up after the asker's right, so an asker without it gets NotAdmin whether or not the
  // target exists.
  QV_ASSIGN(std::optional<bool> target_flag, live_admin_flag(conn, account, target));
  if (!target_flag) return refused(Outcome::NoSuchDevice);
  bool is_admin = *target_flag;

  // Only a live admin keeps the account administrable; a revoked device
  // keeps its old flag in its row but counts for nothing.
  auto would_leave_no_admin = [&]() -> Result<bool> {
    if (!is_admin) return false;
    QV_ASSIGN(int64_t admins, live_count(conn, account, /*admins_only=*/true));
    // The count still includes the target: 1 means it is the last admin, 2 means one remains. This
    // also binds a device that leaves by itself, so a sole admin cannot go, even when it is the
    // account's only device.
    return admins <= 1;
  };

  switch (action) {
    case sync_proto::DeviceAction::GrantAdmin:
      // Nothing to change, so this succeeds with the current roster and skips raise_revision: at
      // revision 7, granting to an existing admin returns 7, while a real grant returns 8.
      if (is_admin) return commit_with_roster(conn, tx, account);
      QV_TRY(conn.execute("UPDATE devices SET admin = 1 WHERE id = ?1", target));
      break;
    case sync_proto::DeviceAction::RevokeAdmin: {
      if (!is_admin) return commit_with_roster(conn, tx, account);
      QV_ASSIGN(bool last, would_leave_no_admin());
      if (last) return refused(Outcome::LastAdmin);
      // Matching on the id alone is enough: the lookup above found the target live in this
      // account, and an id is never registered twice.
      QV_TRY(conn.execute("UPDATE devices SET admin = 0 WHERE id = ?1", target));
      break;
    }
    case sync_proto::DeviceAction::Remove: {
      QV_ASSIGN(bool last, would_leave_no_admin());
      if (last) return refused(Outcome::LastAdmin);
      // The row stays, which is what keeps device_id_taken refusing the id later. Removing the
      // same device again ends in NoSuchDevice, since live_admin_flag no longer finds it.
      QV_TRY(conn.execute("UPDATE devices SET revoked_ms = ?1 WHERE id = ?2", now_ms, target));
      // Nobody will ever read it: the id is never signed in again.
      QV_TRY(conn.execute("DELETE FROM mail WHERE device = ?1", target));
      break;
    }
  }
  QV_TRY(raise_revision(conn, account));
  return commit_with_roster(conn, tx, account);
}

}  // namespace quorvel::relay::store::sqlite
