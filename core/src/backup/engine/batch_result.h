// What a backup batch gives back: per space, the file made or the failure
// with what it left in the backup directory, and the reason that stopped
// the whole batch, if one did. Plain values; safe to pass between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backup/backup_key.h"

namespace quorvel::backup::engine {

// What a failed space's attempt leaves in the backup directory.
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
// Written and made durable, but not self-verified: the batch stopped first.
struct Unverified {
  std::filesystem::path path;
  friend bool operator==(const Unverified&, const Unverified&) = default;
};
// A partial or failed file that could not be deleted; no usable backup.
struct Invalid {
  std::filesystem::path path;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
using Artifact = std::variant<Nothing, Unverified, Invalid>;

struct SpaceFailure {
  Artifact leftover;
  std::string message;  // a complete sentence for the user

  friend bool operator==(const SpaceFailure&, const SpaceFailure&) = default;
};

// A backup file that passed its self-verification.
struct MadeFile {
  std::filesystem::path path;
  std::uint64_t plain_bytes = 0;  // the snapshot's length, as in the trailer
  Salt salt{};                    // as read back by the self-verification

  friend bool operator==(const MadeFile&, const MadeFile&) = default;
};

struct SpaceBackupOutcome {
  std::string space_id;
  std::variant<MadeFile, SpaceFailure> result;

  bool made() const { return std::holds_alternative<MadeFile>(result); }
  friend bool operator==(const SpaceBackupOutcome&, const SpaceBackupOutcome&) = default;
};

// A reason that stops the whole batch.
struct BatchFatal {
  enum class Kind {
    Staging,               // the staging directory can't take a snapshot
    PlaintextUndeletable,  // a plaintext snapshot or side file stays on disk
    TargetDir,             // the backup directory can't be created or written
  };
  Kind kind = Kind::Staging;
  std::string text;

  // "备份暂存区有问题,整批停下:…", "明文临时文件删不掉,整批停下(…):…" or
  // "备份目录不可用,整批停下:…".
  std::string display_text() const;
  friend bool operator==(const BatchFatal&, const BatchFatal&) = default;
};

// The outcomes in the order the spaces were handled. With `fatal` set, the
// last outcome is the space at which the batch stopped; later spaces have
// none.
struct BackupBatchResult {
  std::vector<SpaceBackupOutcome> outcomes;
  std::optional<BatchFatal> fatal;
};

}  // namespace quorvel::backup::engine
