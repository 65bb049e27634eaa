// The writes of the sync configuration: joining an account, leaving it on a
// restored copy, and moving to another server.
#include <array>

#include "base/hex.h"
#include "repo/time_text.h"
#include "sync/transport/common/config.h"
#include "sync/transport/common/ws_endpoint.h"

namespace quorvel::sync::transport {
namespace {

// Has no ON CONFLICT clause, unlike meta_put, so a key that already has a row is an error.
Status insert_row(db::Connection& conn, std::string_view key, std::string_view value) {
  QV_TRY(conn.execute("INSERT INTO sync_meta (key, value) VALUES (?1, ?2)", key, value));
  return {};
}

// What clear_config removes, in this order.
constexpr std::array<std::string_view, 10> kClearedKeys = {
    "account_id", "k_acc",          "device_key",         "server_url",     "last_pushed",
    "bootstrapped_at", "pending_device_id", "pending_device_key", "pending_pubkey", "pending_state"};

}  // namespace

Status save_config(db::Connection& conn, std::string_view account_id,
                   std::span<const unsigned char, 32> k_acc,
                   std::span<const unsigned char, 32> device_key, std::string_view server_url,
                   bool founding) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  QV_ASSIGN(auto existing,
            conn.query_text("SELECT value FROM sync_meta WHERE key = 'account_id'"));
  // Looks at account_id alone. A leftover k_acc row passes this test and fails at its insert, when
  // account_id is already written; tx is then left uncommitted, so that row doesn't stay.
  if (existing) return fail("本机已加入账户");
  QV_TRY(insert_row(conn, "account_id", account_id));
  QV_TRY(insert_row(conn, "k_acc", hex_lower(k_acc)));
  QV_TRY(insert_row(conn, "device_key", hex_lower(device_key)));
  QV_TRY(insert_row(conn, "server_url", server_url));
  if (founding) {
    QV_TRY(conn.execute("INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', ?1)",
                        repo::now_iso()));
    // epoch outlives clear_config, so its row may already exist and is overwritten;
    // bootstrapped_at is cleared there and can be a plain insert.
    QV_TRY(conn.execute(
        "INSERT INTO sync_meta (key, value) VALUES ('epoch', '2') "
        "ON CONFLICT(key) DO UPDATE SET value = '2'"));
  }
  return tx.commit();
}

Status clear_config(db::Connection& conn) {
  QV_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // One transaction covers all keys: a half-done removal would leave some account rows, which
  // load_config reports as damage.
  for (std::string_view key : kClearedKeys) {
    QV_TRY(conn.execute("DELETE FROM sync_meta WHERE key = ?1", key));
  }
  return tx.commit();
}

Status set_server(db::Connection& conn, std::string_view address) {
  QV_TRY(ws_endpoint(address));
  QV_ASSIGN(auto joined, account_id(conn));
  // Without this check a lone server_url row would be stored, and load_config would then call the
  // configuration damaged.
  if (!joined) return fail("尚未加入账户(先创建账户或用配对码加入)");
  return meta_put(conn, "server_url", stored_address(address));
}

}  // namespace quorvel::sync::transport
