// Writing the automatic-backup state file (format in auto_file.h). Like a
// load, a save must never overlap another load or save of the same file:
// the coordinator runs them one at a time. Stateless.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "backup/automatic/auto_error.h"
#include "backup/automatic/auto_file.h"
#include "base/or_error.h"

namespace quorvel::backup::automatic {

// Publishes the state through a temporary file (0600, synced, renamed over
// the file, directory synced). Every failure is Io and leaves the old file.
OrError<void, AutoError> save(const std::filesystem::path& path, const AutoFile& file);

// The state in its stored form: keys in order, two-space indentation, "[]"
// and "{}" for empty lists and maps, null for a missing text, no final
// newline.
OrError<std::string, AutoError> serialise(const AutoFile& file);

namespace steps {
// save, with `before_rename` run once the temporary file is complete.
OrError<void, AutoError> save(const std::filesystem::path& path, const AutoFile& file,
                              const std::function<void()>& before_rename);
}  // namespace steps

}  // namespace quorvel::backup::automatic
