/*
 * Reads the settings file in stages: bytes, UTF-8, strict JSON record, then the key and directory
 * values. The first stage that fails decides the error. An absent file is looked into further
 * through its directory, because create in save.cpp makes a new key only on NotSetUp; any doubt
 * must therefore end in another kind.
 */
#include "backup/config/load.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backup/file_io.h"
#include "backup/strict_json.h"
#include "text/unicode.h"

namespace quorvel::backup::config {
namespace {

constexpr std::string_view RECORD = "顶层";

// No settings file: either never set up, or a save stopped after its
// temporary file appeared.
ConfigError missing_file(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return ConfigError::io("配置路径没有父目录");
  std::vector<std::filesystem::path> leftovers;
  io::DirVisit visit = io::visit_dir(dir, [&](std::string_view name) {
    if (text::is_valid_utf8(name) && name.starts_with(TEMP_PREFIX)) leftovers.push_back(dir / name);
  });
  // With no directory there can be no leftover either, so this counts as never set up. Other open
  // errors leave that question unanswered and are reported as Io.
  if (visit.open_errnum == ENOENT) return ConfigError::not_set_up();
  if (visit.open_errnum != 0) {
    return ConfigError::io(fmt::format("读配置目录失败:{}", io::error_text(visit.open_errnum)));
  }
  // An entry error comes before the empty check: the list may be incomplete, and NotSetUp would
  // let a new key be made while a leftover holds the old one.
  if (visit.entry_errnum != 0) {
    return ConfigError::io(fmt::format("读配置目录项失败:{}", io::error_text(visit.entry_errnum)));
  }
  if (leftovers.empty()) return ConfigError::not_set_up();
  // Directory order is arbitrary; sorting gives the same error and message for the same leftovers.
  std::sort(leftovers.begin(), leftovers.end());
  return ConfigError::unfinished_save(std::move(leftovers));
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// 64 hexadecimal digits of either case, first byte first.
std::optional<BackupKey> decode_key(std::string_view key_hex) {
  BackupKey key;
  // Fixing the length at 64 keeps the index 2 * i + 1 within the text, at most 63.
  if (key_hex.size() != 2 * key.bytes.size()) return std::nullopt;
  for (size_t i = 0; i < key.bytes.size(); ++i) {
    auto high = hex_digit(key_hex[2 * i]);
    auto low = hex_digit(key_hex[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    key.bytes[i] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return key;
}

}  // namespace

// Checks only shape and types, so set_dir can carry a key text through without decoding it; load
// adds the checks on the values.
Result<OnDisk> parse_on_disk(std::string_view text) {
  QV_ASSIGN(nlohmann::json value, json_read::parse_strict(text));
  QV_TRY(json_read::expect_object(value, RECORD));
  QV_TRY(json_read::only_known_keys(value, {"key_hex", "dir"}, RECORD));
  OnDisk record;
  QV_ASSIGN(const nlohmann::json* key_hex, json_read::required(value, "key_hex", RECORD));
  QV_ASSIGN(record.key_hex, json_read::as_text(*key_hex, "key_hex"));
  QV_ASSIGN(const nlohmann::json* dir, json_read::required(value, "dir", RECORD));
  QV_ASSIGN(record.dir, json_read::as_text(*dir, "dir"));
  return record;
}

std::variant<BackupSettings, ConfigError> load(const std::filesystem::path& path) {
  io::FileRead read = io::read_file(path);
  // ENOENT is taken out before the general failure test, which would otherwise report a file that
  // was never created as Io.
  if (read.errnum == ENOENT) return missing_file(path);
  if (!read.ok()) {
    return ConfigError::io(fmt::format("读备份设置失败:{}", io::read_failure_text(read)));
  }
  if (!text::is_valid_utf8(read.bytes)) {
    return ConfigError::io("读备份设置失败:内容不是合法的 UTF-8");
  }

  Result<OnDisk> record = parse_on_disk(read.bytes);
  if (!record) return ConfigError::invalid(fmt::format("JSON 不合法:{}", record.error().message));
  std::optional<BackupKey> key = decode_key(record->key_hex);
  if (!key) return ConfigError::invalid("key_hex 不是 32 字节十六进制");
  // Trimming serves this test only; the directory returned keeps its blanks.
  if (text::trim(record->dir).empty()) return ConfigError::invalid("dir 为空");
  return BackupSettings{record->dir, *key};
}

}  // namespace quorvel::backup::config
