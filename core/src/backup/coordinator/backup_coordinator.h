// The one backup service of the process. It knows where the backup files
// live, admits at most one job at a time (a backup batch, a sweep of the
// plaintext staging directory, or a restore), and keeps the facts that
// outlive a single call: why backups are blocked, a backup-code ceremony in
// progress, the last automatic attempt, and a notice for the user.
//
// Thread safety: shared by the command threads, the worker pool and the
// automatic-backup timer thread (hold it in a std::shared_ptr). Every member
// function may be called from any thread at any time. One mutex guards the
// kept facts and is held only for short reads and writes; jobs run without
// it, and admission keeps them apart. A second mutex serialises every load
// and save of the automatic-backup state file, because a load removes the
// temporary files that a save in progress is writing. The coordinator has no
// thread of its own.
//
// Here: construction, the start-up sweep, the status reports and dropping a
// pending ceremony. The backup-code ceremony (begin_setup, confirm_setup),
// set_dir and settings belong beside cancel_setup; the jobs (run_backup,
// run_auto_if_due, list_backups, verify_backup, retry_cleanup,
// set_auto_enabled, reset_auto) beside sweep_on_start and auto_status; and
// restore_backup in its own file.
#pragma once

#include <mutex>
#include <string>

#include "backup/coordinator/auto_status.h"
#include "backup/coordinator/backup_paths.h"
#include "backup/coordinator/backup_status.h"
#include "backup/coordinator/inner.h"
#include "base/result.h"

namespace quorvel::backup::coordinator {

class BackupCoordinator {
 public:
  // Nothing running, no ceremony pending, no automatic attempt yet, the
  // staging directory not yet swept. `app_version` ("0.2.37") goes into the
  // trailer of every backup. Touches no file.
  BackupCoordinator(BackupPaths paths, std::string app_version);
  BackupCoordinator(const BackupCoordinator&) = delete;
  BackupCoordinator& operator=(const BackupCoordinator&) = delete;

  const BackupPaths& paths() const { return paths_; }
  const std::string& app_version() const { return app_version_; }

  // Clears the plaintext staging directory that an earlier run left. Called
  // once by the start-up, which prints a failure after "WARN " and goes on.
  // Fails with the sweep's report when it did not leave the directory clean,
  // or with "有一趟备份或清扫正在跑…" when another job holds the coordinator;
  // either way the text is kept as the reason why backups and restores are
  // refused, until a clean sweep on the user's request. A clean sweep leaves
  // an earlier reason in place.
  Status sweep_on_start();

  // The status at this moment. Reads the settings file without the lock; a
  // settings file that can't be used becomes `problem`. Never fails.
  BackupStatus status() const;

  // Drops a pending, unconfirmed ceremony and its key, if there is one.
  void cancel_setup();

  // The automatic-backup state. A pending notice is handed out once: the
  // next call no longer shows it. An unreadable state file gives the
  // defaults with `problem` set. Never fails.
  AutoStatus auto_status();

 private:
  const BackupPaths paths_;      // never changes after construction
  const std::string app_version_;  // never changes after construction
  mutable GuardedInner state_;
  // Held around every load and save of paths_.auto_file.
  std::mutex auto_file_mutex_;
};

}  // namespace quorvel::backup::coordinator
