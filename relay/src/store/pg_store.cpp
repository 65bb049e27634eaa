// The PostgreSQL backend of the Store: one connection, shared by the
// functions of the record, which the storage thread calls one at a time.
// Other relay processes may use the same database at once; the functions
// lock what they check (pg_accounts.h, pg_mail.h).
#include <memory>
#include <utility>

#include "store/pg_accounts.h"
#include "store/pg_connection.h"
#include "store/pg_mail.h"
#include "store/pg_retry.h"
#include "store/pg_schema.h"
#include "store/store.h"

namespace quorvel::relay::store {

using pg::run;

Result<Store> open_postgres_store(const std::string& conninfo) {
  QV_ASSIGN(pg::Connection opened, pg::open_relay_database(conninfo));
  // Closed when the last copy of the record's functions goes away.
  auto conn = std::make_shared<pg::Connection>(std::move(opened));

  Store store;
  store.create_account = [conn](const DeviceRow& first) {
    return run(*conn, [&] { return pg::create_account(*conn, first); });
  };
  store.find_device = [conn](const std::string& device) {
    return run(*conn, [&] { return pg::find_device(*conn, device); });
  };
  store.roster = [conn](const std::string& account) {
    return run(*conn, [&] { return pg::roster(*conn, account); });
  };
  store.register_device = [conn](const DeviceRow& device, const std::string& opener,
                                  uint32_t seat_limit) {
    return run(*conn, [&] { return pg::register_device(*conn, device, opener, seat_limit); });
  };
  store.admin_device = [conn](const std::string& account, const std::string& by,
                              const std::string& target, sync_proto::DeviceAction action,
                              int64_t now_ms) {
    return run(*conn,
               [&] { return pg::admin_device(*conn, account, by, target, action, now_ms); });
  };
  store.put_mail = [conn](std::span<const std::string> recipients, const std::string& from,
                          const std::string& to, std::span<const uint8_t> blob, int64_t now_ms,
                          uint64_t quota_bytes) {
    return run(*conn, [&] {
      return pg::put_mail(*conn, recipients, from, to, blob, now_ms, quota_bytes);
    });
  };
  store.mail_after = [conn](const std::string& device, int64_t after_id, size_t max_rows,
                            size_t max_bytes) {
    return run(*conn, [&] { return pg::mail_after(*conn, device, after_id, max_rows, max_bytes); });
  };
  store.delete_mail = [conn](std::span<const int64_t> ids) {
    return run(*conn, [&] { return pg::delete_mail(*conn, ids); });
  };
  store.purge_mail_before = [conn](int64_t cutoff_ms) {
    return run(*conn, [&] { return pg::purge_mail_before(*conn, cutoff_ms); });
  };
  return store;
}

}  // namespace quorvel::relay::store
