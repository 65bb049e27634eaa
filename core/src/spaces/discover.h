// Finding the spaces of a data directory by file name alone: the main
// database first, then every "<ULID>.sqlite3" in ascending id order (the
// order in which the spaces were created). Nothing is opened or checked
// here; spaces::read_descriptor validates a found file. Stateless; safe from
// any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::spaces {

struct DiscoveredSpace {
  std::string id;
  std::filesystem::path path;

  friend bool operator==(const DiscoveredSpace&, const DiscoveredSpace&) = default;
};

// ("main", main_db) followed, when a directory is given, by the directory's
// spaces. The main file's existence is not checked. Every entry whose name
// is not a canonical "<ULID>.sqlite3" (staging files, companions, the lock
// file, other subsystems' entries) is skipped without a word. With a
// largest number, more spaces than that (main counted) are refused.
Result<std::vector<DiscoveredSpace>> discover(const std::filesystem::path& main_db,
                                              const std::optional<std::filesystem::path>& data_dir,
                                              std::optional<size_t> max_spaces);

}  // namespace quorvel::spaces
