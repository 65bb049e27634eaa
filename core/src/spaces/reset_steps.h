// The stages of a main reset, reported as each one ends, so that a crash at
// any point can be reproduced by stopping the process there. The plain
// functions of reset.h run without an observer.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"

namespace quorvel::spaces::reset_steps {

enum class Step {
  MarkerWritten,    // the marker exists and is on disk; nothing deleted yet
  OldFilesDeleted,  // the old main database and its companions are gone
  NewDbPublished,   // the fresh "notebook.sqlite3" exists; the marker remains
};

using Observer = std::function<void(Step)>;

Result<std::filesystem::path> reset_main_files(const std::filesystem::path& data_dir,
                                               const Observer& after);
Result<std::filesystem::path> complete_main_reset(const std::filesystem::path& data_dir,
                                                  const Observer& after);

}  // namespace quorvel::spaces::reset_steps
