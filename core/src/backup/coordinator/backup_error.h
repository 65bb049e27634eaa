// The error of every coordinator operation. Its display text is what the
// user reads, passed unchanged by the backup commands; texts of the
// settings file, the automatic state, the engine and the backup file travel
// inside Settings, Target and Verify unchanged. Plain value; safe to pass
// between threads.
#pragma once

#include <string>

#include "backup/coordinator/job_kind.h"

namespace quorvel::backup::coordinator {

struct BackupError {
  enum class Kind {
    BusyForBackup,     // `job` runs
    BusyForSweep,      // `job` runs
    BusyForRestore,    // `job` runs
    RestoreFailed,     // `text`
    Blocked,           // `text`: the stored blocked text
    NotSetUp,
    SetupUnconfirmed,
    NoPendingSetup,
    CodeMismatch,
    Settings,          // `text`
    Target,            // `text`
    SpacesUnreadable,  // `text`: the catalogue's error
    Verify,            // `text`
  };

  Kind kind = Kind::NotSetUp;
  JobKind job = JobKind::Backup;
  std::string text;

  static BackupError of(Kind kind, std::string text = {}) { return {kind, JobKind::Backup, std::move(text)}; }
  static BackupError busy(Kind kind, JobKind running) { return {kind, running, {}}; }

  friend bool operator==(const BackupError&, const BackupError&) = default;
};

// The name of a job in the user's sentences: "备份", "清扫" or "恢复".
std::string_view job_name(JobKind kind);

// The sentence the user reads, e.g. "现在有一趟备份在跑,等它结束再备份".
std::string display_text(const BackupError& error);

}  // namespace quorvel::backup::coordinator
