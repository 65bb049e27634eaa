// The page calls of the self-update service and of the restart into the
// new version: "checkUpdate", "downloadAndInstall" (its events go to the
// asking window only, as "qv:update-download") and "relaunch".
//
// A relaunch happens in two steps: the call gives up the single-instance
// socket and ends the event loop; once the loop has ended, run() releases
// the writer lock and starts the application file again with this
// process's arguments, so the new process finds neither taken.
//
// Main thread only.
#pragma once

#include <functional>
#include <string_view>

#include <QString>

#include "updater.h"

namespace quorvel::shell {

struct ShellWindows;

struct UpdateCalls {
  Updater* updater = nullptr;  // owned by the application object
  // Gives up the single-instance socket (nothing when none is served).
  std::function<void()> release_single_instance;
  bool relaunch_requested = false;
};

// Answers `op` (now or later) when it is one of the calls above and returns
// true; false for any other op.
bool update_call(UpdateCalls& calls, ShellWindows& windows, std::string_view label, std::string_view op,
                 const UpdateAnswer& answer);

// Starts the application file again, detached, with this process's
// arguments and working directory; reports a failure on standard error.
void start_new_instance(const UpdateCalls& calls);

}  // namespace quorvel::shell
