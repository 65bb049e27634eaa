// What a sweep of the plaintext staging directory found: clean, or the
// plaintext copies and strangers that are still there. A Dirty result keeps
// new backups blocked until a later sweep is clean. Plain values; safe to
// pass between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::backup::staging {

// Nothing is left that needs attention.
struct Clean {
  friend bool operator==(const Clean&, const Clean&) = default;
};

// A file or directory that could not be cleaned, and why.
struct Undeletable {
  std::filesystem::path path;
  std::string why;

  friend bool operator==(const Undeletable&, const Undeletable&) = default;
};

struct Dirty {
  std::uint64_t removed = 0;  // files this sweep deleted
  std::vector<Undeletable> undeletable;
  // Entries the sweep does not own and left alone.
  std::vector<std::filesystem::path> unrecognised;

  friend bool operator==(const Dirty&, const Dirty&) = default;
};

using Cleanliness = std::variant<Clean, Dirty>;

bool is_clean(const Cleanliness& result);

// "备份暂存区干净", or the Dirty report that lists every entry left, one per
// line: "删不掉" entries first, then "不认识" entries.
std::string display_text(const Cleanliness& result);

}  // namespace quorvel::backup::staging
