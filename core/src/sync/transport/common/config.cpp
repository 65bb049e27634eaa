/*
 * Reads and checks the account data a space keeps as key/value rows in sync_meta. load_config is
 * the strict reader, telling no account from a complete or damaged one, and recovery_code builds
 * on it. The has_ functions only ask whether rows exist and never parse a value.
 */
#include "sync/transport/common/config.h"

#include <initializer_list>
#include <ostream>

#include "base/hex.h"
#include "clock/clock.h"
#include "sync/crypto/key_text.h"

namespace quorvel::sync::transport {

void PrintTo(const SyncConfig& config, std::ostream* out) {
  *out << "{account_id: " << config.account_id << ", device_id: " << config.device_id
       << ", server_url: " << config.server_url << ", k_acc: ";
  PrintTo(config.k_acc, out);
  *out << ", device_key: ";
  PrintTo(config.device_key, out);
  *out << "}";
}

Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key) {
  // One query for sync_meta reads, shared with the clock.
  return clock::meta_get(conn, key);
}

Status meta_put(db::Connection& conn, std::string_view key, std::string_view value) {
  // excluded.value is the value this insert brought, so an existing row is overwritten in place
  // rather than refused.
  QV_TRY(conn.execute(
      "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return {};
}

Result<std::map<std::string, std::string>> meta_all(db::Connection& conn) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT key, value FROM sync_meta"));
  std::map<std::string, std::string> rows;
  for (;;) {
    QV_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return rows;
    QV_ASSIGN(std::string key, stmt.text_at(0));
    QV_ASSIGN(std::string value, stmt.text_at(1));
    rows.emplace(std::move(key), std::move(value));
  }
}

Result<Key32> unhex32(std::string_view text) {
  auto key = parse_hex32(text);
  // The text leaves out the value itself, since it may be most of a key.
  if (!key) return fail("sync_meta 里的密钥不是 64 位 hex(库损坏?)");
  return *key;
}

Result<std::optional<std::string>> account_id(db::Connection& conn) {
  return meta_get(conn, "account_id");
}

namespace {

Result<bool> has_any_row(db::Connection& conn, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    QV_ASSIGN(auto value, meta_get(conn, key));
    // Presence decides, not content: a row with an empty value counts too.
    if (value) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<SyncConfig>> load_config(db::Connection& conn) {
  QV_ASSIGN(auto account_id, meta_get(conn, "account_id"));
  QV_ASSIGN(auto k_acc, meta_get(conn, "k_acc"));
  QV_ASSIGN(auto device_key, meta_get(conn, "device_key"));
  QV_ASSIGN(auto server_url, meta_get(conn, "server_url"));
  // Each bool adds 0 or 1. With account_id and server_url but neither key the sum is 2, which is
  // reported as damage rather than as no account.
  int present = account_id.has_value() + k_acc.has_value() + device_key.has_value() +
                server_url.has_value();
  if (present == 0) return std::optional<SyncConfig>{};
  if (present != 4) return fail("同步配置残缺(sync_meta 只有部分键):库损坏或写入中断");

  // Read only after the account is known to be complete, so a missing device_id is no error in a
  // space without an account.
  QV_ASSIGN(auto device_id, meta_get(conn, "device_id"));
  if (!device_id) return fail("sync_meta 缺 device_id(库损坏?)");

  SyncConfig config;
  QV_ASSIGN(Key32 account_key, unhex32(*k_acc));
  config.k_acc = crypto::SecretKey32(account_key);
  QV_ASSIGN(Key32 seed, unhex32(*device_key));
  config.device_key = crypto::SecretKey32(seed);
  config.account_id = *account_id;
  config.server_url = *server_url;
  config.device_id = *device_id;
  return std::optional<SyncConfig>{std::move(config)};
}

Result<bool> has_config_rows(db::Connection& conn) {
  return has_any_row(conn, {"account_id", "k_acc", "device_key", "server_url"});
}

Result<std::string> recovery_code(db::Connection& conn) {
  // A damaged configuration returns load_config's own error here; only a wholly absent one gets
  // the text below.
  QV_ASSIGN(auto config, load_config(conn));
  if (!config) return fail("尚未加入账户");
  return crypto::recovery_code(config->k_acc.view());
}

Result<bool> has_pending_identity_material(db::Connection& conn) {
  return has_any_row(conn, {"pending_state", "pending_device_id", "pending_device_key",
                            "pending_pubkey"});
}

}  // namespace quorvel::sync::transport
