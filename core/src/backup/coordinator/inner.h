// The few facts that the backup coordinator keeps between calls, and the
// lock that guards them. Internal to the coordinator.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "backup/backup_key.h"
#include "backup/coordinator/job_kind.h"

namespace quorvel::backup::coordinator {

// A backup-code ceremony in progress: the directory chosen and the key whose
// code was shown. Lives in memory only; a restart forgets it.
struct PendingSetup {
  std::filesystem::path dir;
  BackupKey key;
};

// Every field starts out absent.
struct Inner {
  // An automatic run finished but its result could not be saved; handed out
  // once by auto_status.
  std::optional<std::string> pending_notice;
  // Why backups and restores are refused: the text of a sweep that did not
  // leave the staging directory clean, or of plaintext that could not be
  // deleted. Cleared only by a clean sweep on the user's request.
  std::optional<std::string> blocked;
  std::optional<PendingSetup> pending_setup;
  // When the last automatic run started, so a failing run waits a whole
  // interval before the next attempt.
  std::optional<std::chrono::steady_clock::time_point> last_auto_attempt;
  // The one job that holds the coordinator.
  std::optional<JobKind> busy;
};

struct GuardedInner {
  // Held for short reads and writes of `inner`, for the backup-code
  // ceremony and for the write of the settings file; never while a backup,
  // sweep, verification or restore does its work.
  std::mutex mutex;
  Inner inner;  // guarded by mutex
};

}  // namespace quorvel::backup::coordinator
