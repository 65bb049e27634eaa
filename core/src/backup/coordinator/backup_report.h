// What the coordinator's jobs report to the commands and the timer: a
// batch's report, the rotations of an automatic run, the outcome of one
// automatic attempt and one backup file of the listing. Plain values; safe
// to pass between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backup/automatic/rotate.h"
#include "backup/coordinator/job_kind.h"

namespace quorvel::backup::coordinator {

struct BackupMade {
  std::string space_id;
  std::string path;         // the new file, as display text
  std::uint64_t bytes = 0;  // the snapshot's plaintext length

  friend bool operator==(const BackupMade&, const BackupMade&) = default;
};

struct BackupFailed {
  std::string space_id;
  std::string message;
  // "unverified" (written, not self-verified) or "invalid" (a partial or
  // failed file that could not be deleted), with its path; both absent
  // when nothing was left.
  std::optional<std::string> leftover_kind;
  std::optional<std::string> leftover_path;

  friend bool operator==(const BackupFailed&, const BackupFailed&) = default;
};

struct BackupReport {
  std::vector<BackupMade> made;
  std::vector<BackupFailed> failed;
  std::uint64_t skipped = 0;           // spaces the batch never reached
  std::optional<std::string> fatal;    // why the batch stopped
  std::optional<std::string> blocked;  // the same, when plaintext stayed

  friend bool operator==(const BackupReport&, const BackupReport&) = default;
};

// One space's rotation that had something to say.
struct SpaceRotation {
  std::string space_id;
  std::vector<std::string> deleted;
  std::vector<automatic::PathReason> released;
  std::vector<automatic::PathReason> retry;
  std::optional<std::string> note;

  friend bool operator==(const SpaceRotation&, const SpaceRotation&) = default;
};

struct SkipReason {
  enum class Kind { Busy, Disabled, NotDue, NotSetUp, AwaitingCeremony };
  Kind kind = Kind::NotDue;
  JobKind running = JobKind::Backup;  // Busy: the job that holds the coordinator

  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

// The outcome of one automatic attempt.
struct Skipped {
  SkipReason reason;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
struct Ran {
  BackupReport report;
  std::vector<SpaceRotation> rotations;
  std::string summary;
  friend bool operator==(const Ran&, const Ran&) = default;
};
struct Refused {
  std::string text;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using AutoTick = std::variant<Skipped, Ran, Refused>;

// One backup file of the listing.
struct BackupEntry {
  std::string path;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> modified_ms;  // since the Unix epoch

  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// The one-line summary of an automatic run: "备好 2 个空间 · 失败 1 个 · …".
std::string summarize(const BackupReport& report, const std::vector<SpaceRotation>& rotations);

}  // namespace quorvel::backup::coordinator
