// Replacing a small file as a whole: the new bytes go to "<name>.tmp" in the
// same directory, are flushed to the disk, and that name is then renamed
// over the file. A crash or a failure at any step leaves either the old
// file or the new one, never a truncated mix; a failed write removes its
// temporary file again.
//
// Stateless. Two writers of the same file must not run at once (they
// share the temporary name).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::app_lib::hotkeys {

// The temporary name a replacement of `file` writes first.
std::filesystem::path replacement_temp_path(const std::filesystem::path& file);

// Writes `bytes` as the new content of `file`; the directory must exist.
// The error sentence names the file and carries the system's error text.
Status replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace quorvel::app_lib::hotkeys
