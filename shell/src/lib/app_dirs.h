// Where the application keeps its files, by the desktop's conventions for
// the identifier "app.quorvel.notebook": on Linux the XDG base directories
// ($XDG_DATA_HOME or ~/.local/share, $XDG_CONFIG_HOME or ~/.config), each
// with the identifier appended. Resolving creates nothing.
//
// Stateless; reads the environment on every call.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::app_lib {

// The space databases, the writer lock, staging and backups live here.
Result<std::filesystem::path> app_data_dir();
// ".hotkeys.json", ".window-state.json", the backup settings live here.
Result<std::filesystem::path> app_config_dir();

}  // namespace quorvel::app_lib
