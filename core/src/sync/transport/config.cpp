/*
 * Reads and writes the sync settings kept as text rows in sync_meta, and decodes the hex keys
 * among them. load_config collects the four account rows and counts them before it looks at any
 * value; only a full set goes on to the device id and the key decoding. A read that fails ends the
 * function with its error.
 */
#include "sync/transport/config.h"

#include "clock/clock.h"

namespace quorvel::sync::transport {
namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key) {
  // One query for sync_meta reads, shared with the clock.
  return clock::meta_get(conn, key);
}

Status meta_put(db::Connection& conn, std::string_view key, std::string_view value) {
  QV_TRY(conn.execute(
      "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return {};
}

Result<Key32> unhex32(std::string_view text) {
  Key32 out{};
  auto refuse = [] { return fail("sync_meta 里的密钥不是 64 位 hex(库损坏?)"); };
  // Checked before the loop, whose highest index is 2 * 31 + 1 = 63.
  if (text.size() != 64) return refuse();
  for (size_t i = 0; i < 32; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return refuse();
    // The first digit of a pair is the high half: "aF" gives 10 * 16 + 15 = 175.
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return out;
}

Result<std::optional<SyncConfig>> load_config(db::Connection& conn) {
  QV_ASSIGN(auto account_id, meta_get(conn, "account_id"));
  QV_ASSIGN(auto k_acc, meta_get(conn, "k_acc"));
  QV_ASSIGN(auto device_key, meta_get(conn, "device_key"));
  QV_ASSIGN(auto server_url, meta_get(conn, "server_url"));
  // Each row adds 0 or 1, so 0 means no account and 1 to 3 a partial set.
  int present = account_id.has_value() + k_acc.has_value() + device_key.has_value() +
                server_url.has_value();
  if (present == 0) return std::optional<SyncConfig>{};
  if (present != 4) return fail("同步配置残缺(sync_meta 只有部分键):库损坏或写入中断");

  // Read after the count and not part of it: a device id alone, without account rows, still reads
  // as no account.
  QV_ASSIGN(auto device_id, meta_get(conn, "device_id"));
  if (!device_id) return fail("sync_meta 缺 device_id(库损坏?)");

  SyncConfig config;
  QV_ASSIGN(config.k_acc, unhex32(*k_acc));
  QV_ASSIGN(config.device_key, unhex32(*device_key));
  config.account_id = *account_id;
  config.server_url = *server_url;
  config.device_id = *device_id;
  return std::optional<SyncConfig>{std::move(config)};
}

Result<bool> has_pending_identity_material(db::Connection& conn) {
  for (const char* key : {"pending_state", "pending_device_id", "pending_device_key",
                          "pending_pubkey"}) {
    // Only the row's existence counts, so an empty value is pending too.
    QV_ASSIGN(auto value, meta_get(conn, key));
    if (value) return true;
  }
  return false;
}

}  // namespace quorvel::sync::transport
