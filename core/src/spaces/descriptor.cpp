/*
 * Decides whether a file on disk is a usable space and condenses it into a descriptor. The file's
 * native key is taken first, then a read-only connection serves checks that build on each other:
 * version, tables, device id, sync configuration. Values are read from sync_meta only after the
 * tables are known to exist. The key is taken again after those reads, so a file swapped under the
 * same path is refused. The first failed check ends the validation.
 */
#include "spaces/descriptor.h"

#include <array>

#include <fmt/format.h>

#include "db/migrations.h"
#include "db/sqlite.h"
#include "spaces/space_files.h"
#include "spaces/space_name.h"
#include "sync/transport/common/config.h"

namespace quorvel::spaces {
namespace {

// The tables that a current space database must have.
constexpr std::array<std::string_view, 14> CORE_TABLES = {
    "items",        "topics",         "item_topic", "item_revisions",
    "item_image",   "item_image_counter", "sync_meta", "oplog",
    "sync_replay_active", "space_profile", "device_profile", "item_comment",
    "board_column", "sync_board_column_tombstone_apply",
};

// Counts how many of the required names exist, with one placeholder per name. A complete database
// gives 14, one with a single table missing gives 13, and additional tables do not change the
// result.
Result<int64_t> count_core_tables(db::Connection& conn) {
  std::string sql = "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN (";
  for (size_t i = 0; i < CORE_TABLES.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  QV_ASSIGN(db::Statement stmt, conn.prepare(sql));
  for (size_t i = 0; i < CORE_TABLES.size(); ++i) {
    // SQLite numbers parameters from 1, the array from 0.
    QV_TRY(stmt.bind(static_cast<int>(i + 1), CORE_TABLES[i]));
  }
  QV_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return Error{std::string(db::kNoRowsText), SQLITE_NOTFOUND};
  return stmt.column_int64(0);
}

// One sync_meta value as text; nothing when the key has no row.
Result<std::optional<std::string>> meta_text(db::Connection& conn, std::string_view key) {
  QV_ASSIGN(db::Statement stmt, conn.prepare("SELECT value FROM sync_meta WHERE key = ?1"));
  QV_TRY(stmt.bind(1, key));
  QV_ASSIGN(bool has_row, stmt.step());
  // A missing key is a successful empty result, so callers can tell it from a failed read.
  if (!has_row) return std::optional<std::string>{};
  QV_ASSIGN(std::string value, stmt.text_at(0));
  return std::optional<std::string>{std::move(value)};
}

// The four keys of a joined space's sync configuration, in reading order.
constexpr std::array<std::string_view, 4> CONFIG_KEYS = {"account_id", "k_acc", "device_key",
                                                         "server_url"};

// Every check that needs the database, on a read-only connection.
Result<SpaceDescriptor> validate(std::string_view id, const std::filesystem::path& path,
                                 const NativeFileKey& key_before) {
  // Without the create flag, a missing file is an error here and not a new empty database.
  auto opened = db::Connection::open(path.string(), SQLITE_OPEN_READONLY);
  if (!opened) {
    return fail(fmt::format("空间 {} 库打不开(只读){}:{}", id, path.string(),
                            opened.error().message));
  }
  db::Connection conn = std::move(opened).value();

  auto version = conn.query_int("PRAGMA user_version");
  if (!version) return fail(fmt::format("空间 {} 读 user_version 失败:{}", id, version.error().message));
  // No value counts as version 0 and so ends in the "older" branch below.
  int64_t v = version->value_or(0);
  // Newer and older are told apart because the advice is opposite: a newer file must be kept and
  // the program updated, while an older one is to be cleared and paired again.
  if (v > db::LATEST_SCHEMA_VERSION) {
    return fail(fmt::format("空间 {} 的数据版本({})比本程序({})新——请安装新版青札;不要清除数据", id,
                            v, db::LATEST_SCHEMA_VERSION));
  }
  if (v < db::LATEST_SCHEMA_VERSION) {
    return fail(fmt::format(
        "空间 {} 的数据版本({})与本程序({})不符——库未经启动升级(扫描途中被替换?),请清本地数据后重新配对",
        id, v, db::LATEST_SCHEMA_VERSION));
  }

  auto tables = count_core_tables(conn);
  if (!tables) return fail(fmt::format("空间 {} 读表清单失败:{}", id, tables.error().message));
  if (*tables != static_cast<int64_t>(CORE_TABLES.size())) {
    return fail(fmt::format(
        "空间 {} 缺核心表({}/{})——库结构残缺(版本号却声称当前),请清本地数据后重新配对", id,
        *tables, CORE_TABLES.size()));
  }

  // Adds the space and the key to a read error, and passes a missing key through for the caller to
  // judge.
  auto read_meta = [&](std::string_view key) -> Result<std::optional<std::string>> {
    auto value = meta_text(conn, key);
    if (!value) {
      return fail(fmt::format("空间 {} 读 sync_meta[{}] 失败:{}", id, key, value.error().message));
    }
    return value;
  };

  QV_ASSIGN(std::optional<std::string> device_id, read_meta("device_id"));
  if (!device_id) {
    return fail(fmt::format("空间 {} 缺设备身份(device_id)——库不完整,请清本地数据后重新配对", id));
  }
  if (!is_ulid_name(*device_id)) {
    return fail(fmt::format(
        "空间 {} 的设备身份不是规范 ULID(「{}」)——库被改动过,请清本地数据后重新配对", id,
        *device_id));
  }

  std::array<std::optional<std::string>, CONFIG_KEYS.size()> config;
  for (size_t i = 0; i < CONFIG_KEYS.size(); ++i) {
    QV_ASSIGN(config[i], read_meta(CONFIG_KEYS[i]));
  }
  size_t present = 0;
  for (const auto& value : config) present += value.has_value();
  // None of the four means a local space and all four a joined one; 1 to 3 present is refused.
  if (present != 0 && present != config.size()) {
    return fail(fmt::format(
        "空间 {} 的同步配置残缺(四键只有部分在)——写入中断的库,请清本地数据后重新配对", id));
  }
  if (present == config.size()) {
    // These positions refer to CONFIG_KEYS, as does config[0] in the result below, so reordering
    // that array means changing both places.
    for (size_t i : {size_t{1}, size_t{2}}) {  // k_acc, then device_key
      auto decoded = sync::transport::unhex32(*config[i]);
      if (!decoded) {
        return fail(fmt::format(
            "空间 {} 的同步配置损坏({} 不是合法密钥形态:{})——请清本地数据后重新配对", id,
            CONFIG_KEYS[i], decoded.error().message));
      }
    }
  }

  // Looks the path up again. A different key means the name now reaches another file, so the
  // values read above may not belong to the file keyed at the start.
  QV_ASSIGN(NativeFileKey key_after, native_file_key(path));
  if (key_after != key_before) {
    return fail(fmt::format("空间 {} 的库文件在读取途中被替换({})", id, path.string()));
  }

  auto name = space_name(conn);
  if (!name) return fail(fmt::format("空间 {} 读 space_profile 失败:{}", id, name.error().message));

  // Only the account id is kept from the configuration, and it is empty for a local space. The two
  // keys and the server URL are checked for presence but do not leave this function.
  return SpaceDescriptor{std::string(id), path, std::move(*name), std::move(*device_id),
                         std::move(config[0]), key_before};
}

}  // namespace

Result<SpaceDescriptor> read_descriptor(std::string_view space_id,
                                        const std::filesystem::path& db_path) {
  QV_ASSIGN(NativeFileKey key_before, native_file_key(db_path));
  return validate(space_id, db_path, key_before);
}

}  // namespace quorvel::spaces
