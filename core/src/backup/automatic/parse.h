// Turning the text of the automatic-backup state file into an AutoFile, by
// the reading rules of auto_file.h. The values are not checked here (see
// check.h). Internal to the module. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "backup/automatic/auto_file.h"
#include "base/result.h"

namespace quorvel::backup::automatic {

// The record, or the reader's description of why the text is not one.
Result<AutoFile> parse(std::string_view text);

}  // namespace quorvel::backup::automatic
