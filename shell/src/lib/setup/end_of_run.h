// The end of a run, once the event loop has stopped (the tray's "退出",
// Ctrl+Q, SIGTERM and its kin all lead here): the automatic-backup timer,
// the spaces' sync runtimes and the run time's pools are ended, in this
// order, within one budget of time. Work that is still running when the
// budget is spent — a backup or restore in the middle of a large file, or
// one stuck in the file system — is abandoned the way a crash would leave
// it: the process ends without waiting for it. Nothing is lost by that:
// its plaintext copy is removed by the next start's sweep of the staging
// directory, a half-written backup file by the next batch, and a restore
// publishes a space only in one step at its very end.
//
// Called once, on the main thread, after the windows stopped taking input.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "app.h"

namespace quorvel::app_lib::setup {

// How long the end of a run may take before running work is abandoned.
inline constexpr std::chrono::milliseconds END_OF_RUN_BUDGET{5000};

// Ends the timer, the sync runtimes and the pools of `app` within `budget`
// and returns; the application may then be destroyed. When they have not
// all ended by then, writes a "WARN " line to `err`, runs `before_leaving`
// (the shell saves what its windows hold) and ends the process at once
// with `exit_code`, running no destructors: a worker thread may still use
// the application.
void end_run_or_leave(App& app, std::chrono::milliseconds budget, int exit_code,
                      const std::function<void()>& before_leaving, std::ostream& err);

}  // namespace quorvel::app_lib::setup
