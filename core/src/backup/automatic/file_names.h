// The file-name rules that the automatic-backup state shares with rotation.
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace quorvel::backup::automatic {

// One plain file name: not empty, not "." or "..", no "/" and no "\".
bool is_plain_basename(std::string_view text);

// Whether the name has the form of that space's automatic backup files:
// "quorvel-", the first 8 characters of the space id (all of a shorter id,
// so "main"), "-", a UTC stamp like "20261214T154220Z", "-", a ULID, ".qvbak".
bool file_belongs_to_space(std::string_view name, std::string_view space_id);

}  // namespace quorvel::backup::automatic
