// Writing the backup settings file (format in backup_settings.h): the one
// creation of the file with a new key, the change of its directory, and
// what they need. Nothing here replaces a settings file it cannot read or
// starts a save over that did not finish. Stateless; the coordinator runs
// the writers one at a time under its lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "backup/config/backup_settings.h"
#include "backup/config/config_error.h"
#include "base/or_error.h"

namespace quorvel::backup::config {

// Publishes the record through a temporary file (0600, synced, renamed over
// the file, directory synced). Every failure is Io and leaves the old file.
OrError<void, ConfigError> save(const std::filesystem::path& path, const OnDisk& record);

// The first settings file: refused when one loads ("已经设置过备份了,不能重复
// 生成钥"), and with load's error when the file can't be read or a save was
// interrupted; only NotSetUp goes on. Returns the key written.
OrError<BackupKey, ConfigError> create(const std::filesystem::path& path, const std::filesystem::path& dir,
                                       const BackupKey& key);

// Rewrites the file with another directory and the key text exactly as
// read (never decoded, so this can't alter the key). A missing file is Io
// "读备份设置失败:…". The directory is the caller's to validate.
OrError<void, ConfigError> set_dir(const std::filesystem::path& path, const std::filesystem::path& dir);

// The path as UTF-8 text, or Io "备份目录路径不是合法 UTF-8".
OrError<std::string, ConfigError> dir_string(const std::filesystem::path& dir);

// 32 bytes from the system's secure random source (getrandom); no other
// source is ever tried.
OrError<BackupKey, ConfigError> random_key();

// The record in its stored form: the keys in order, two-space indentation,
// no final newline.
OrError<std::string, ConfigError> serialise(const OnDisk& record);

namespace steps {
// save, with `before_rename` run once the temporary file is complete.
OrError<void, ConfigError> save(const std::filesystem::path& path, const OnDisk& record,
                                const std::function<void()>& before_rename);
}  // namespace steps

}  // namespace quorvel::backup::config
