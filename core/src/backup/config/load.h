// Reading the backup settings file (format in backup_settings.h). Stateless;
// safe from any thread, but a load must not overlap a save of the same file
// (the coordinator runs them one at a time).
#pragma once

#include <filesystem>
#include <string_view>
#include <variant>

#include "backup/config/backup_settings.h"
#include "backup/config/config_error.h"
#include "base/result.h"

namespace quorvel::backup::config {

// The settings at `path`. A missing file is NotSetUp, or UnfinishedSave
// when temporary files of a save lie beside it (they are listed, never
// removed: the first save's leftover may hold the only copy of the key). A
// file that exists is Invalid when its content breaks the format, Io when it
// can't be read. Leftovers beside an existing file are ignored.
std::variant<BackupSettings, ConfigError> load(const std::filesystem::path& path);

// The text as the stored record, by the reading rules (both keys, no other,
// none twice, nothing after the object); the values are not checked. The
// failure is the reader's description of the fault.
Result<OnDisk> parse_on_disk(std::string_view text);

}  // namespace quorvel::backup::config
