// Reading the backup settings file (format in backup_settings.h). Stateless;
// safe from any thread, but a load must not overlap a save of the same file
// (the coordinator runs them one at a time).
#pragma once

#include <filesystem>
#include <variant>

#include "backup/config/backup_settings.h"
#include "backup/config/config_error.h"

namespace quorvel::backup::config {

// The settings at `path`. A missing file is NotSetUp, or UnfinishedSave
// when temporary files of a save lie beside it (they are listed, never
// removed: the first save's leftover may hold the only copy of the key). A
// file that exists is Invalid when its content breaks the format, Io when it
// can't be read. Leftovers beside an existing file are ignored.
std::variant<BackupSettings, ConfigError> load(const std::filesystem::path& path);

}  // namespace quorvel::backup::config
