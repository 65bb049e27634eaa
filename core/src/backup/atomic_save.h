// Publishing a small file so that a crash never leaves it half written: the
// bytes go into a sibling temporary file created exclusively with the bits
// 0600, which is synced and renamed over the file in one step, and then the
// directory is synced so that the rename itself survives a power loss. Used
// by the backup settings and the automatic-backup state. Stateless; safe
// from any thread for distinct files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::backup::io {

// The sentences of one kind of file, each with one "{}" for the system's
// error text.
struct SaveTexts {
  std::string_view make_dir;     // creating the directory
  std::string_view create_temp;  // creating the temporary file
  std::string_view write_temp;   // writing or syncing it
  std::string_view publish;      // the rename
  std::string_view sync_dir;     // syncing the directory after the rename
};

// Writes `bytes` to `path` through "<dir>/<temp_prefix><new ULID>". Creates
// the directory and missing parents first. `before_rename`, when set, runs
// once the temporary file is complete and closed (a test stops the process
// there). Every failure before the rename removes the temporary file and
// leaves the old file untouched. Nothing on success, else the sentence:
// "配置路径没有父目录" or one of `texts` filled in.
std::optional<std::string> save_atomically(const std::filesystem::path& path, std::string_view temp_prefix,
                                           std::string_view bytes, const SaveTexts& texts,
                                           const std::function<void()>& before_rename = {});

}  // namespace quorvel::backup::io
