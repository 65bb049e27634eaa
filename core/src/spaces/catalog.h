// The catalogue of a data directory: every space discovered, validated and
// checked against the others, all or nothing. Loaded afresh by each caller;
// it keeps no state between calls. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"
#include "spaces/descriptor.h"

namespace quorvel::spaces {

struct SpaceCatalog {
  // The main space first, then the other spaces by id.
  std::vector<SpaceDescriptor> descriptors;

  // Fails with the first unreadable space's sentence, or with
  // "空间 <id>:<reason>" for the first vetoed space.
  static Result<SpaceCatalog> load(const std::filesystem::path& main_db,
                                   const std::optional<std::filesystem::path>& data_dir,
                                   std::optional<size_t> max_spaces);
};

}  // namespace quorvel::spaces
