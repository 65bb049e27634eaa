// Validating one space file without writing to it: the schema version, the
// core tables, the device identity and the all-or-nothing sync
// configuration, read on a read-only connection that is closed again.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "spaces/native_file_key.h"

namespace quorvel::spaces {

// A validated space on disk: a snapshot, keeping no connection.
struct SpaceDescriptor {
  std::string id;
  std::filesystem::path path;
  std::optional<std::string> name;        // from space_profile
  std::string device_id;                  // canonical ULID
  std::optional<std::string> account_id;  // set when the space is joined to an account
  NativeFileKey file_key;                 // taken before the file was opened

  friend bool operator==(const SpaceDescriptor&, const SpaceDescriptor&) = default;
};

// Every failure is a sentence naming the space. A file whose version is not
// the current one is refused, never migrated: the start-up migrates every
// database when it opens it, so an older file here changed since.
Result<SpaceDescriptor> read_descriptor(std::string_view space_id,
                                        const std::filesystem::path& db_path);

}  // namespace quorvel::spaces
