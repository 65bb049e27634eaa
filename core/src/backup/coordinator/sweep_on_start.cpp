/*
 * Sweeps the staging directory at start and on a retry, and ties the result to the blocked text
 * that makes run_batch refuse. The start sweep can only set the block; a clean retry is what
 * clears it.
 */
#include <variant>

#include "backup/coordinator/admission.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/staging/sweep.h"

namespace quorvel::backup::coordinator {
namespace {

constexpr const char* SWEEP_SKIPPED =
    "有一趟备份或清扫正在跑,这次启动清扫没跑成 —— 暂存区状态未知,先封锁备份";

}  // namespace

Status BackupCoordinator::sweep_on_start() {
  auto admitted = admit(state_, JobKind::Sweep);
  if (std::holds_alternative<JobKind>(admitted)) {
    // The running job keeps the coordinator; what it leaves in the staging
    // directory is unknown, so backups stay refused until a clean sweep.
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.inner.blocked = SWEEP_SKIPPED;
    return fail(SWEEP_SKIPPED);
  }
  staging::Cleanliness swept = staging::sweep(paths_.staging_dir);
  if (staging::is_clean(swept)) return {};
  std::string report = staging::display_text(swept);
  std::lock_guard<std::mutex> lock(state_.mutex);
  state_.inner.blocked = report;
  return fail(report);
}

// A clean sweep lifts the block whether a batch or the start sweep set it; otherwise the new
// report replaces the old text. The inner scope ends the lock and the admission before status()
// runs.
OrError<BackupStatus, BackupError> BackupCoordinator::retry_cleanup() {
  {
    auto admitted = admit(state_, JobKind::Sweep);
    if (const auto* running = std::get_if<JobKind>(&admitted)) {
      return BackupError::busy(BackupError::Kind::BusyForSweep, *running);
    }
    staging::Cleanliness swept = staging::sweep(paths_.staging_dir);
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (staging::is_clean(swept)) {
      state_.inner.blocked.reset();
    } else {
      state_.inner.blocked = staging::display_text(swept);
    }
  }
  return status();
}

}  // namespace quorvel::backup::coordinator
