// The backup settings file ".backup.json": the directory that receives the
// backup files and the backup key under which every one of them is
// encrypted. Losing or replacing the file loses the key and with it every
// existing backup, so nothing here ever replaces a file it cannot read.
//
// On disk (format, never change it): one UTF-8 JSON object with exactly the
// keys "key_hex" (the key as 64 hexadecimal digits, written in lower case)
// and "dir" (the directory text exactly as the user gave it), in that order,
// pretty-printed with two-space indentation and no newline at the end.
// Every save goes through a sibling temporary file ".backup.json.tmp-<ULID>"
// (that prefix also in test mode, whatever the settings file is called),
// created with the bits 0600 and renamed over the settings file.
//
// Plain values; safe to pass between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_key.h"

namespace quorvel::backup::config {

// Names in the settings file's directory beginning with this are leftovers
// of a save that did not finish.
inline constexpr std::string_view TEMP_PREFIX = ".backup.json.tmp-";

// The file's record, as stored.
struct OnDisk {
  std::string key_hex;
  std::string dir;

  friend bool operator==(const OnDisk&, const OnDisk&) = default;
};

// The loaded settings: the directory made from the stored text unchanged
// (surrounding blanks stay) and the 32 key bytes.
struct BackupSettings {
  std::filesystem::path dir;
  BackupKey key;

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

}  // namespace quorvel::backup::config
