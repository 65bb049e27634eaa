#include "store/pg_accounts.h"

namespace quorvel::relay::store::pg {

namespace {

// Revoked devices included: an id is taken for good once registered.
Result<bool> device_id_taken(Connection& conn, const std::string& device) {
  QV_ASSIGN(Rows rows, conn.exec("SELECT 1 FROM devices WHERE id = $1", {text(device)}));
  return rows.count() > 0;
}

// False when the id was taken meanwhile by a transaction this one could
// not see at its check (another relay process registering the same id),
// which the unique index settles.
Result<bool> insert_device(Connection& conn, const DeviceRow& row, bool admin) {
  QV_ASSIGN(Rows rows, conn.exec("INSERT INTO devices (id, account, pubkey, admin, registered_ms) "
                                 "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO NOTHING",
                                 {text(row.device), text(row.account), bytea(row.pubkey),
                                  boolean(admin), int8(row.registered_ms)}));
  return rows.affected() == 1;
}

Status raise_revision(Connection& conn, const std::string& account) {
  QV_TRY(conn.exec("UPDATE accounts SET revision = revision + 1 WHERE id = $1", {text(account)}));
  return {};
}

Result<int64_t> live_count(Connection& conn, const std::string& account, bool admins_only) {
  QV_ASSIGN(Rows rows, conn.exec("SELECT count(*) FROM devices "
                                 "WHERE account = $1 AND revoked_ms IS NULL AND ($2 OR admin)",
                                 {text(account), boolean(!admins_only)}));
  return rows.int_at(0, 0);
}

// The roster as the open transaction sees it. One statement, one
// snapshot: the revision and the list belong together even outside a
// transaction that holds the account's lock.
Result<Roster> read_roster(Connection& conn, const std::string& account) {
  Roster result;
  QV_ASSIGN(Rows rows, conn.exec("SELECT a.revision, d.id, d.admin FROM accounts a "
                                 "LEFT JOIN devices d ON d.account = a.id AND d.revoked_ms IS NULL "
                                 "WHERE a.id = $1 ORDER BY d.seq",
                                 {text(account)}));
  if (rows.count() == 0) return result;
  QV_ASSIGN(int64_t revision, rows.int_at(0, 0));
  result.revision = static_cast<uint64_t>(revision);
  for (int i = 0; i < rows.count(); ++i) {
    if (rows.is_null(i, 1)) continue;  // an account without live devices
    QV_ASSIGN(std::string device, rows.text_at(i, 1));
    QV_ASSIGN(bool admin, rows.bool_at(i, 2));
    result.devices.push_back({std::move(device), admin});
  }
  return result;
}

// The live device's admin flag, or none when `device` is no live device
// of `account`, as the open transaction sees it.
Result<std::optional<bool>> live_admin_flag(Connection& conn, const std::string& account,
                                            const std::string& device) {
  QV_ASSIGN(Rows rows, conn.exec("SELECT admin FROM devices "
                                 "WHERE id = $1 AND account = $2 AND revoked_ms IS NULL",
                                 {text(device), text(account)}));
  if (rows.count() == 0) return std::optional<bool>{};
  QV_ASSIGN(bool admin, rows.bool_at(0, 0));
  return std::optional<bool>{admin};
}

RosterChange refused(Outcome outcome) { return RosterChange{outcome, {}}; }

// Reads the roster after a change and commits it.
Result<RosterChange> commit_with_roster(Connection& conn, Transaction& tx,
                                        const std::string& account) {
  QV_ASSIGN(Roster after, read_roster(conn, account));
  QV_TRY(tx.commit());
  return RosterChange{Outcome::Ok, std::move(after)};
}

}  // namespace

Result<bool> lock_account(Connection& conn, const std::string& account) {
  QV_ASSIGN(Rows rows,
            conn.exec("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", {text(account)}));
  return rows.count() > 0;
}

Result<Outcome> create_account(Connection& conn, const DeviceRow& first) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  // ON CONFLICT rather than a look first: another process creating the same
  // account at once makes this wait for its commit and then see the row.
  QV_ASSIGN(Rows inserted,
            conn.exec("INSERT INTO accounts (id, revision, created_ms) VALUES ($1, 1, $2) "
                      "ON CONFLICT (id) DO NOTHING",
                      {text(first.account), int8(first.registered_ms)}));
  if (inserted.affected() == 0) return Outcome::AccountExists;
  QV_ASSIGN(bool device_added, insert_device(conn, first, /*admin=*/true));
  if (!device_added) return Outcome::DeviceIdTaken;  // the account goes with the rollback
  QV_TRY(tx.commit());
  return Outcome::Ok;
}

Result<std::optional<DeviceRow>> find_device(Connection& conn, const std::string& device) {
  QV_ASSIGN(Rows rows, conn.exec("SELECT account, id, pubkey, admin, registered_ms, revoked_ms "
                                 "FROM devices WHERE id = $1",
                                 {text(device)}));
  if (rows.count() == 0) return std::optional<DeviceRow>{};
  DeviceRow row;
  QV_ASSIGN(row.account, rows.text_at(0, 0));
  QV_ASSIGN(row.device, rows.text_at(0, 1));
  QV_ASSIGN(row.pubkey, rows.bytes_at(0, 2));
  QV_ASSIGN(row.admin, rows.bool_at(0, 3));
  QV_ASSIGN(row.registered_ms, rows.int_at(0, 4));
  if (!rows.is_null(0, 5)) {
    QV_ASSIGN(int64_t revoked, rows.int_at(0, 5));
    row.revoked_ms = revoked;
  }
  return std::optional<DeviceRow>{std::move(row)};
}

Result<Roster> roster(Connection& conn, const std::string& account) {
  return read_roster(conn, account);
}

Result<RosterChange> register_device(Connection& conn, const DeviceRow& device,
                                     const std::string& opener, uint32_t seat_limit) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  QV_ASSIGN(bool known_account, lock_account(conn, device.account));
  if (!known_account) {
    return fail("The account " + device.account + " does not exist, so the device " +
                device.device + " cannot join it.");
  }
  // Read under the account's lock (each statement of the transaction sees
  // what committed before it): a removal of the opener from any process
  // either committed before, and is seen, or waits for this one.
  QV_ASSIGN(std::optional<bool> opener_flag, live_admin_flag(conn, device.account, opener));
  if (!opener_flag) return refused(Outcome::OpenerGone);
  QV_ASSIGN(bool taken, device_id_taken(conn, device.device));
  if (taken) return refused(Outcome::DeviceIdTaken);
  // Counted under the account's lock: no other registration of this
  // account can commit between the count and the insert.
  QV_ASSIGN(int64_t live, live_count(conn, device.account, /*admins_only=*/false));
  if (live >= static_cast<int64_t>(seat_limit)) return refused(Outcome::SeatLimit);
  QV_ASSIGN(bool added, insert_device(conn, device, /*admin=*/false));
  if (!added) return refused(Outcome::DeviceIdTaken);
  QV_TRY(raise_revision(conn, device.account));
  return commit_with_roster(conn, tx, device.account);
}

Result<RosterChange> admin_device(Connection& conn, const std::string& account,
                                  const std::string& by, const std::string& target,
                                  sync_proto::DeviceAction action, int64_t now_ms) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  QV_ASSIGN(bool known_account, lock_account(conn, account));
  if (!known_account) return refused(Outcome::NotAdmin);
  // The asker's right as it stands under the account's lock, not as any
  // node's copy of the roster had it when the request arrived.
  QV_ASSIGN(std::optional<bool> by_flag, live_admin_flag(conn, account, by));
  // A live device may always take itself out of the account (it leaves);
  // every other change needs an admin.
  const bool leaves = by == target && action == sync_proto::DeviceAction::Remove && by_flag.has_value();
  if (!by_flag.value_or(false) && !leaves) return refused(Outcome::NotAdmin);
  QV_ASSIGN(std::optional<bool> target_flag, live_admin_flag(conn, account, target));
  if (!target_flag) return refused(Outcome::NoSuchDevice);
  bool is_admin = *target_flag;

  // Only a live admin keeps the account administrable; a revoked device
  // keeps its old flag in its row but counts for nothing. Counted under the
  // account's lock, so two processes cannot each remove one of the last two.
  auto would_leave_no_admin = [&]() -> Result<bool> {
    if (!is_admin) return false;
    QV_ASSIGN(int64_t admins, live_count(conn, account, /*admins_only=*/true));
    return admins <= 1;
  };

  switch (action) {
    case sync_proto::DeviceAction::GrantAdmin:
      if (is_admin) return commit_with_roster(conn, tx, account);
      QV_TRY(conn.exec("UPDATE devices SET admin = true WHERE id = $1", {text(target)}));
      break;
    case sync_proto::DeviceAction::RevokeAdmin: {
      if (!is_admin) return commit_with_roster(conn, tx, account);
      QV_ASSIGN(bool last, would_leave_no_admin());
      if (last) return refused(Outcome::LastAdmin);
      QV_TRY(conn.exec("UPDATE devices SET admin = false WHERE id = $1", {text(target)}));
      break;
    }
    case sync_proto::DeviceAction::Remove: {
      QV_ASSIGN(bool last, would_leave_no_admin());
      if (last) return refused(Outcome::LastAdmin);
      QV_TRY(conn.exec("UPDATE devices SET revoked_ms = $1 WHERE id = $2",
                       {int8(now_ms), text(target)}));
      // Nobody will ever read it: the id is never signed in again. Its
      // byte count is locked after the account, as no put_mail waits for
      // an account, so the two never wait for each other in a circle.
      QV_TRY(conn.exec("DELETE FROM mail WHERE device = $1", {text(target)}));
      break;
    }
  }
  QV_TRY(raise_revision(conn, account));
  return commit_with_roster(conn, tx, account);
}

}  // namespace quorvel::relay::store::pg
