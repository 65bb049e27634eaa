/*
 * Writes the settings file for its two changes: create makes it with a new key, and set_dir
 * replaces the directory in an existing one. Both turn the path into text with dir_string, then
 * pass a record through save, which serialises it and hands the bytes to the atomic save. Each
 * reads the current file first and stops on failure, so the key on disk isn't lost. That read and
 * the later write are separate steps, so callers must not let two writers overlap.
 */
#include "backup/config/save.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/atomic_save.h"
#include "backup/config/load.h"
#include "backup/file_io.h"
#include "backup/strict_json.h"
#include "base/hex.h"
#include "text/unicode.h"

namespace quorvel::backup::config {
namespace {

constexpr io::SaveTexts SAVE_TEXTS{
    .make_dir = "建配置目录失败:{}",
    .create_temp = "建临时配置失败:{}",
    .write_temp = "写临时配置失败:{}",
    .publish = "发布备份设置失败:{}",
    .sync_dir = "同步配置目录失败:{}",
};

}  // namespace

OrError<std::string, ConfigError> serialise(const OnDisk& record) {
  try {
    // ordered_json keeps insertion order; the plain json type would sort "dir" before "key_hex".
    nlohmann::ordered_json value;
    value["key_hex"] = record.key_hex;
    value["dir"] = record.dir;
    // dump throws on text that is not valid UTF-8, which the handler turns into an Io error.
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return ConfigError::io(fmt::format("序列化备份设置失败:{}", error.what()));
  }
}

namespace steps {
OrError<void, ConfigError> save(const std::filesystem::path& path, const OnDisk& record,
                                const std::function<void()>& before_rename) {
  if (path.parent_path().empty()) return ConfigError::io("配置路径没有父目录");
  // Serialised before the disk is touched, so a record that can't be written leaves no temporary
  // file behind.
  OrError<std::string, ConfigError> bytes = serialise(record);
  if (!bytes) return bytes.error();
  if (auto failed = io::save_atomically(path, TEMP_PREFIX, *bytes, SAVE_TEXTS, before_rename)) {
    return ConfigError::io(std::move(*failed));
  }
  return {};
}
}  // namespace steps

OrError<void, ConfigError> save(const std::filesystem::path& path, const OnDisk& record) {
  return steps::save(path, record, {});
}

OrError<BackupKey, ConfigError> create(const std::filesystem::path& path, const std::filesystem::path& dir,
                                       const BackupKey& key) {
  auto loaded = load(path);
  if (std::holds_alternative<BackupSettings>(loaded)) {
    return ConfigError::invalid("已经设置过备份了,不能重复生成钥");
  }
  // UnfinishedSave, Invalid and Io all stop here, since each may mean that a key already exists.
  if (const auto& error = std::get<ConfigError>(loaded); error.kind != ConfigError::Kind::NotSetUp) return error;
  OrError<std::string, ConfigError> dir_text = dir_string(dir);
  if (!dir_text) return dir_text.error();
  OrError<void, ConfigError> saved = save(path, OnDisk{hex_lower(key.bytes), *dir_text});
  if (!saved) return saved.error();
  return key;
}

OrError<void, ConfigError> set_dir(const std::filesystem::path& path, const std::filesystem::path& dir) {
  io::FileRead read = io::read_file(path);
  if (!read.ok()) return ConfigError::io(fmt::format("读备份设置失败:{}", io::read_failure_text(read)));
  if (!text::is_valid_utf8(read.bytes)) return ConfigError::io("读备份设置失败:内容不是合法的 UTF-8");
  // Uses parse_on_disk rather than load, so a blank directory can be replaced here although load
  // calls it Invalid.
  Result<OnDisk> record = parse_on_disk(read.bytes);
  if (!record) return ConfigError::invalid(fmt::format("JSON 不合法:{}", record.error().message));
  OrError<std::string, ConfigError> dir_text = dir_string(dir);
  if (!dir_text) return dir_text.error();
  record->dir = *dir_text;
  return save(path, *record);
}

OrError<std::string, ConfigError> dir_string(const std::filesystem::path& dir) {
  if (!text::is_valid_utf8(dir.native())) return ConfigError::io("备份目录路径不是合法 UTF-8");
  return dir.native();
}

OrError<BackupKey, ConfigError> random_key() {
  BackupKey key;
  size_t filled = 0;
  while (filled < key.bytes.size()) {
    // getrandom may return fewer bytes than asked: after 20, the next call asks for the remaining
    // 12 behind them. An interrupted call is repeated with nothing counted.
    ssize_t n = ::getrandom(key.bytes.data() + filled, key.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConfigError::io(fmt::format("取随机数失败(拒绝用任何替代来源):{}", io::error_text(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  return key;
}

}  // namespace quorvel::backup::config
