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
// Files: construction and status here; the backup-code ceremony, set_dir
// and settings in ceremony.cpp; the batches in run_backup.cpp; listing and
// verification in listing.cpp; restore in restore_backup.cpp; the sweeps
// in sweep_on_start.cpp; the automatic-backup state in auto_status.cpp.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/config/backup_settings.h"
#include "backup/coordinator/auto_status.h"
#include "backup/coordinator/backup_clock.h"
#include "backup/coordinator/backup_error.h"
#include "backup/coordinator/backup_paths.h"
#include "backup/coordinator/backup_report.h"
#include "backup/coordinator/backup_status.h"
#include "backup/coordinator/inner.h"
#include "backup/coordinator/restored_space.h"
#include "backup/engine/batch_result.h"
#include "backup/engine/engine_steps.h"
#include "backup/format.h"
#include "backup/restore/restore.h"
#include "base/result.h"

namespace quorvel::backup::coordinator {

// A backup directory as the user typed it, trimmed: refused when blank, not
// absolute, or (outside test mode) the settings file's directory or inside
// it, where the key would sit beside its backups; then created if needed
// and proved writable.
OrError<std::filesystem::path, BackupError> validated_dir(std::string_view text, const BackupPaths& paths);

class BackupCoordinator {
 public:
  // Nothing running, no ceremony pending, no automatic attempt yet, the
  // staging directory not yet swept. `app_version` ("0.2.37") goes into the
  // trailer of every backup. Touches no file.
  // `clock` gives the schedule its time; `engine_observer`, when set, is
  // told each stage of every space's backup, and `restore_observer` each
  // stage of a restore (a test stops the process there).
  BackupCoordinator(BackupPaths paths, std::string app_version, BackupClock clock = {},
                    engine::steps::Observer engine_observer = {}, restore::Observer restore_observer = {});
  BackupCoordinator(const BackupCoordinator&) = delete;
  BackupCoordinator& operator=(const BackupCoordinator&) = delete;

  const BackupPaths& paths() const { return paths_; }
  const std::string& app_version() const { return app_version_; }
  const BackupClock& clock() const { return clock_; }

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

  // The first half of the backup-code ceremony: refused once set up or
  // while a job runs; checks the directory (the default one without a
  // text), draws a new key and keeps both in memory. Returns the key as
  // the backup code (52 symbols in groups of four). Writes nothing.
  OrError<std::string, BackupError> begin_setup(const std::optional<std::string>& dir);
  // The second half: the code typed back (case, blanks and "-" don't
  // matter) must give the pending key; then the settings file is created.
  // A wrong code or a failed write keeps the ceremony pending.
  OrError<void, BackupError> confirm_setup(std::string_view code);
  // Another backup directory, checked first; the key stays.
  OrError<void, BackupError> set_dir(std::string_view text);
  // The loaded settings; a missing file is NotSetUp.
  OrError<config::BackupSettings, BackupError> settings() const;

  // A manual backup of every space.
  OrError<BackupReport, BackupError> run_backup();
  // One attempt of the automatic-backup timer; never an error.
  AutoTick run_auto_if_due();
  // The backup files in the backup directory, newest first.
  OrError<std::vector<BackupEntry>, BackupError> list_backups() const;
  // A whole-file verification of a file directly inside the backup
  // directory.
  OrError<Verified, BackupError> verify_backup(std::string_view path) const;
  // The user's clean-up of the staging directory: a clean sweep lifts the
  // block on backups. Returns the status afterwards.
  OrError<BackupStatus, BackupError> retry_cleanup();
  // Switches automatic backups on or off (only once set up).
  OrError<AutoStatus, BackupError> set_auto_enabled(bool enabled);
  // Restores a backup file as a new space in the data directory, with the
  // code the user typed (blanks around either text don't matter). Needs no
  // settings on this machine, so a backup restores on a new computer.
  // Refused while a job runs, while backups are blocked and in test mode.
  // Plaintext that stays after a failure blocks backups.
  OrError<RestoredSpace, BackupError> restore_backup(std::string_view file, std::string_view code);
  // Replaces the automatic-backup state by its defaults, unread.
  OrError<AutoStatus, BackupError> reset_auto();

  // The automatic-backup state. A pending notice is handed out once: the
  // next call no longer shows it. An unreadable state file gives the
  // defaults with `problem` set. Never fails.
  AutoStatus auto_status();

 private:
  // A batch that ran: the engine's result, the number of spaces it was
  // given, and the settings it ran under.
  struct BatchRun {
    engine::BackupBatchResult result;
    std::size_t space_count = 0;
    config::BackupSettings settings;
  };
  // The checks and the engine call; the caller holds the busy flag.
  OrError<BatchRun, BackupError> run_batch();
  // The report of a batch; plaintext left behind blocks further backups.
  BackupReport finish_batch(const engine::BackupBatchResult& result, std::size_t space_count);
  // Stores an automatic run's outcome in the state and saves it.
  void remember(automatic::AutoFile& state, const std::string& text, bool success);

  const BackupPaths paths_;      // never changes after construction
  const std::string app_version_;  // never changes after construction
  const BackupClock clock_;
  const engine::steps::Observer engine_observer_;
  const restore::Observer restore_observer_;
  mutable GuardedInner state_;
  // Held around every load and save of paths_.auto_file.
  std::mutex auto_file_mutex_;
};

}  // namespace quorvel::backup::coordinator
