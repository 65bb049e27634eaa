// The set-up's first half, which needs no window: find the data directory
// and the main database, take the writer lock, build the backup service and
// sweep what earlier runs left behind, open and heal every space, decide
// which may run (a space that is another space's very file is left closed;
// one that shares a device identity or sync account works locally with its
// sync off), activate the live ones and put the shared state together.
//
// Every failure here stops the start-up: it throws Fatal with the sentence
// for the user. Only the backup staging sweep, the boot-file sweep and the
// sweep of unfinished creations fail softly, with a "WARN " line on
// standard error.
//
// Runs once, on the main thread, before any command is served.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "setup/managed_state.h"
#include "sync/supervisor/runtime_task.h"

namespace quorvel::app_lib::setup {

// Where the set-up looks; the shell fills it from the environment, tests
// with directories of their own.
struct SetupPaths {
  // Test mode: the main database (VD_DB_PATH); normal mode: none.
  std::optional<std::filesystem::path> test_db;
  // Test mode: the roots the server connections trust beside the built-in
  // ones (QUORVEL_TEST_ROOT_PEM); normal mode: none.
  std::vector<std::string> test_roots_pem{};
  // Normal mode only; resolved lazily so test mode never touches them.
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<Result<std::filesystem::path>()> config_dir;
  // Tests only: the run loop of every space runtime instead of the
  // product's (a runtime that takes no requests, for one).
  sync::supervisor::RuntimeBody runtime_body{};
};

// The paths of the running process, from the environment, read once; a
// test root that cannot be read is fatal.
SetupPaths paths_from_environment();

struct OpenedSpaces {
  std::unique_ptr<ManagedState> state;
  // True when no live space holds any item: the notebook window is shown
  // first then.
  bool all_empty = true;
};

// `args` are the process arguments, the executable first: the first one
// that begins with "quorvel://" becomes the pending deep link.
OpenedSpaces open_spaces(App& app, const SetupPaths& paths, const std::vector<std::string>& args);

// The first argument that begins with "quorvel://" exactly, or none.
std::optional<std::string> first_deep_link(const std::vector<std::string>& args);

}  // namespace quorvel::app_lib::setup
