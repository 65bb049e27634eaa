// The application data directory that holds the space files. Its entries
// include staging databases with account keys, so it is readable by its
// owner alone.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::spaces {

// Creates the directory (and missing parents, with the default bits) when it
// does not exist, and sets its own permission bits to 0700, also when it
// existed before. Called by the start-up before the writer lock is taken.
Status ensure_data_dir(const std::filesystem::path& data_dir);

}  // namespace quorvel::spaces
