// What the backup pane shows about the backup service at one moment. The
// fields are those of the page's record, in its order; `busy` is written
// there by job_kind_key. A plain value.
#pragma once

#include <optional>
#include <string>

#include "backup/coordinator/job_kind.h"

namespace quorvel::backup::coordinator {

struct BackupStatus {
  // The settings file loaded without error.
  bool configured = false;
  // The configured backup directory, or the default one when the settings
  // are missing or unreadable.
  std::string dir;
  // Why backups and restores are refused until the staging area is clean.
  std::optional<std::string> blocked;
  // The job holding the coordinator.
  std::optional<JobKind> busy;
  // A backup-code ceremony waits for the code to be typed back.
  bool awaiting_ceremony = false;
  // The settings file exists but can't be used: its error text.
  std::optional<std::string> problem;

  friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

}  // namespace quorvel::backup::coordinator
