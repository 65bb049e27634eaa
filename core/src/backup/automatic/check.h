// The rules that a readable automatic-backup state must keep (auto_file.h),
// checked in a fixed order so that a file with several faults always
// reports the same one. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "backup/automatic/auto_file.h"

namespace quorvel::backup::automatic {

// Nothing when every rule holds, else the first broken rule's text, for
// instance "every_minutes 至少是 1".
std::optional<std::string> check(const AutoFile& file);

}  // namespace quorvel::backup::automatic
