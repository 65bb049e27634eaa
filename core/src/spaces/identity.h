// Which spaces may not be used side by side: two spaces that are one file,
// or that share a device identity or a sync account. The order of the list
// decides: the earlier space always wins, so the start-up (main first, then
// by id) never vetoes the main space, and a space added to running ones is
// the one vetoed. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "spaces/native_file_key.h"

namespace quorvel::spaces {

// What the vetoes compare.
struct SpaceIdentity {
  std::string id;
  std::string device_id;
  std::optional<std::string> account_id;
  NativeFileKey file_key;

  friend bool operator==(const SpaceIdentity&, const SpaceIdentity&) = default;
};

// Why a space may not be used beside an earlier one; `reason` is a complete
// sentence naming that space.
struct Veto {
  enum Kind {
    // The very file of an earlier space: the space is not loaded at all.
    SameFile,
    // The device id or the sync account of an earlier space: the space is
    // loaded for local use with its sync switched off.
    SyncConflict,
  };
  Kind kind;
  std::string reason;

  friend bool operator==(const Veto&, const Veto&) = default;
};

// The identity of an opened space: the file key of its path, the device id
// of its clock and its sync account.
Result<SpaceIdentity> read_identity(std::string_view space_id, const std::filesystem::path& db_path,
                                    db::Connection& conn, const clock::Clock& clock);

// The vetoed spaces only, by id. A vetoed space registers nothing, so a later
// space that collides only with a vetoed one is not vetoed for it. An id that
// repeats is a broken invariant of the callers (ids are file names).
std::map<std::string, Veto> identity_vetoes(const std::vector<SpaceIdentity>& identities);

}  // namespace quorvel::spaces
