// The SQLite backend of the Store: one connection, shared by the functions
// of the record, which the storage thread calls one at a time, and the
// lock that keeps every other relay process off the file while it lives.
#include <memory>
#include <optional>
#include <utility>

#include "store/sqlite_accounts.h"
#include "store/sqlite_lock.h"
#include "store/sqlite_mail.h"
#include "store/sqlite_schema.h"
#include "store/store.h"

namespace quorvel::relay::store {

namespace {

// The lock is taken before the file is opened and let go after it is
// closed (members go in reverse order).
struct Opened {
  std::optional<sqlite::FileLock> lock;
  db::Connection conn;
};

}  // namespace

Result<Store> open_sqlite_store(const std::string& path) {
  std::optional<sqlite::FileLock> lock;
  if (path != ":memory:") {
    QV_ASSIGN(sqlite::FileLock taken, sqlite::FileLock::take(path));
    lock.emplace(std::move(taken));
  }
  QV_ASSIGN(db::Connection opened, sqlite::open_relay_database(path));
  // Closed, and the lock let go, when the last copy of the record's
  // functions goes away.
  auto held = std::make_shared<Opened>(Opened{std::move(lock), std::move(opened)});
  std::shared_ptr<db::Connection> conn(held, &held->conn);

  Store store;
  store.create_account = [conn](const DeviceRow& first) {
    return sqlite::create_account(*conn, first);
  };
  store.find_device = [conn](const std::string& device) {
    return sqlite::find_device(*conn, device);
  };
  store.roster = [conn](const std::string& account) { return sqlite::roster(*conn, account); };
  store.register_device = [conn](const DeviceRow& device, const std::string& opener,
                                  uint32_t seat_limit) {
    return sqlite::register_device(*conn, device, opener, seat_limit);
  };
  store.admin_device = [conn](const std::string& account, const std::string& by,
                              const std::string& target, sync_proto::DeviceAction action,
                              int64_t now_ms) {
    return sqlite::admin_device(*conn, account, by, target, action, now_ms);
  };
  store.put_mail = [conn](std::span<const std::string> recipients, const std::string& from,
                          const std::string& to, std::span<const uint8_t> blob, int64_t now_ms,
                          uint64_t quota_bytes) {
    return sqlite::put_mail(*conn, recipients, from, to, blob, now_ms, quota_bytes);
  };
  store.mail_after = [conn](const std::string& device, int64_t after_id, size_t max_rows,
                            size_t max_bytes) {
    return sqlite::mail_after(*conn, device, after_id, max_rows, max_bytes);
  };
  store.delete_mail = [conn](std::span<const int64_t> ids) {
    return sqlite::delete_mail(*conn, ids);
  };
  store.purge_mail_before = [conn](int64_t cutoff_ms) {
    return sqlite::purge_mail_before(*conn, cutoff_ms);
  };
  return store;
}

}  // namespace quorvel::relay::store
