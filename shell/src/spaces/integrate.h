// Bringing a space database that sits on disk under its final name into the
// running application: open it, check that it collides with no running
// space (same file, same device id or same sync account), and activate it.
// Creating a space, a join and a restore end this way.
//
// Callers hold the lifecycle lock. Blocking database work: run it off the
// asynchronous run time's threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app.h"
#include "clock/clock.h"
#include "db/sqlite.h"
#include "spaces/create.h"
#include "spaces/native_file_key.h"
#include "spaces/space_registry.h"

namespace quorvel::app_lib::spaces {

// Why a space on disk was not brought in; `text` is shown unchanged.
struct IntegrateError {
  enum Kind {
    // It shares its file, its device id or its sync account with a
    // running space.
    Vetoed,
    // Opening, the clock, reading an identity or the activation failed.
    Failed,
  };
  Kind kind;
  std::string text;
};

template <class T>
using IntegrateResult = std::variant<T, IntegrateError>;

// The opened space, ready to activate, and the file the identities were
// read from.
struct Adjudicated {
  db::Connection conn;
  clock::Clock clock;
  quorvel::spaces::NativeFileKey file_key;
};

// Opens the file and checks its identity against the running spaces. On
// every failure the connection is closed again; nothing on disk is deleted.
IntegrateResult<Adjudicated> open_and_adjudicate(const Spaces& spaces, const std::string& id,
                                                 const std::filesystem::path& db_path);

// open_and_adjudicate, then the activation (no sync veto, on the file the
// identities were read from). Nothing is deleted on a failure: the file is
// found again at the next start.
IntegrateResult<std::shared_ptr<sync::supervisor::ActiveRuntime>> integrate_space(
    App& app, Spaces& spaces, const std::string& id, const std::filesystem::path& db_path);

// A space just created under its final name: integrated, or, when that
// fails, deleted again with the "-wal" and "-shm" files its opening made, so
// that a failed creation leaves no file. The failure's text is the answer.
Result<std::shared_ptr<sync::supervisor::ActiveRuntime>> integrate_created(
    App& app, Spaces& spaces, const quorvel::spaces::CreatedSpace& created);

// How a restored space fared: brought in or not, and the warnings for the
// user in the order they arose.
struct RestoreIntegration {
  bool integrated = false;
  std::vector<std::string> warnings;
};

// A space that a restore published: integrated, and on success the windows
// told ("space-name-changed" to the notebook, then to the capture window).
// A failure never deletes the file: it stays for the user or the next start,
// and a warning says what to do. `staging_leftover` (a staging name that
// could not be removed) becomes the first warning.
RestoreIntegration integrate_restored(App& app, Spaces& spaces, const std::string& id,
                                      const std::filesystem::path& db_path,
                                      const std::optional<std::string>& staging_leftover);

}  // namespace quorvel::app_lib::spaces
