// Reading the automatic-backup state file (format in auto_file.h).
// Stateless, but a load removes the temporary files of saves that it finds
// beside the state file, so it must never overlap a save of the same file:
// the coordinator runs them one at a time.
#pragma once

#include <filesystem>
#include <variant>

#include "backup/automatic/auto_error.h"
#include "backup/automatic/auto_file.h"

namespace quorvel::backup::automatic {

// First removes every ".backup-auto.json.tmp-…" beside the file (failures
// ignored: they are only leftovers). A missing file gives the defaults and
// is not created. A file that is not JSON or has keys it may not have is
// Unreadable, one whose values break a rule Invalid, and one that can't be
// read Io.
std::variant<AutoFile, AutoError> load(const std::filesystem::path& path);

}  // namespace quorvel::backup::automatic
