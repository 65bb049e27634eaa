// The start-up sweep of the initial-sync snapshot directory (".boot" beside
// the space databases). A snapshot file left by a crash ("boot-snapshot-..."
// written by a sending device, "boot-recv-..." by a receiving one) may hold
// a whole space in plain text, so every start removes them before any space
// is opened, and reports what it could not remove.
//
// Stateless; safe from any thread. The sweep never fails: every problem ends
// up in the outcome and its report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::sync::transport {

// Every snapshot file was removed (or there was none).
struct BootSweepClean {
  uint64_t removed = 0;
};

// The directory could not be listed: nothing is known about what lies there.
struct BootSweepScanFailed {
  std::filesystem::path dir;
  std::string reason;  // "读目录失败:" and the system's text
};

// A snapshot file that could not be removed.
struct BootSweepFailure {
  std::filesystem::path path;
  std::string reason;  // "删不掉:" and the system's text
};

// Some snapshot files stayed, or some directory entries could not be read.
struct BootSweepIncomplete {
  // The first failures, at most kListedFailures of them.
  std::vector<BootSweepFailure> failures;
  // Failures beyond the listed ones.
  uint64_t unlisted = 0;
  uint64_t removed = 0;
  // Directory entries that could not be read (their names are unknown).
  uint64_t unreadable = 0;
  // The system's text for the first unreadable entry; absent when none.
  std::optional<std::string> first_unreadable_kind;

  static constexpr size_t kListedFailures = 8;
};

struct BootSweep {
  std::variant<BootSweepClean, BootSweepScanFailed, BootSweepIncomplete> outcome;

  bool is_clean() const { return std::holds_alternative<BootSweepClean>(outcome); }

  // The report text; start-up writes it after "WARN " unless the sweep is
  // clean.
  std::string report() const;
};

// Removes, one level deep, every file of `dir` whose name begins with
// "boot-snapshot-" or "boot-recv-"; an entry of such a name that is not a
// file (a directory) can't be removed and is reported. Other names and the
// directory itself are left alone. A file that vanished before its removal
// counts neither as removed nor as a failure. An entry that can't be read
// is counted and the sweep goes on with the next (base/dir_walk.h).
BootSweep sweep_stale_boot_files(const std::filesystem::path& dir);

// The same sweep where the directory reads for which `fails(read)` holds
// fail with `errnum` (base/dir_walk.h numbers the reads).
BootSweep sweep_stale_boot_files_failing_reads_for_testing(const std::filesystem::path& dir,
                                                           const std::function<bool(size_t)>& fails, int errnum);

}  // namespace quorvel::sync::transport
