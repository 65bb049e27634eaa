/*
 * Reports the state of automatic backups and changes it by switching them on or off or by
 * resetting the file. The two changes claim the coordinator as a Backup job, so they are refused
 * while another job runs, and then write under the file mutex. Both finish by calling auto_status
 * for the result. Reading the status needs no claim and so works during a job.
 */
#include "backup/coordinator/auto_status.h"

#include <sys/stat.h>

#include <utility>
#include <variant>

#include "backup/automatic/load.h"
#include "backup/automatic/save.h"
#include "backup/config/load.h"
#include "backup/coordinator/admission.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/file_io.h"

namespace quorvel::backup::coordinator {
namespace {

// The entries as (full path, reason); with `only_existing`, an entry whose
// path has no readable metadata is left out.
std::vector<AutoNote> notes(const std::vector<automatic::Released>& entries, bool only_existing) {
  std::vector<AutoNote> shown;
  for (const automatic::Released& entry : entries) {
    std::filesystem::path path = std::filesystem::path(entry.dir) / entry.file;
    struct stat info {};
    // Any stat failure drops the entry, not only a missing file.
    if (only_existing && ::stat(path.c_str(), &info) != 0) continue;
    shown.push_back({io::display_text(path), entry.why});
  }
  return shown;
}

}  // namespace

AutoStatus BackupCoordinator::auto_status() {
  AutoStatus status;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    // Taking the notice out clears it, so a second call doesn't show it again. It is taken even
    // when the load below fails, and then appears beside the problem.
    status.pending_notice = std::exchange(state_.inner.pending_notice, std::nullopt);
  }
  std::variant<automatic::AutoFile, automatic::AutoError> loaded;
  {
    // The state mutex is already released here, so the file read doesn't hold up admission.
    std::lock_guard<std::mutex> file_lock(auto_file_mutex_);
    loaded = automatic::load(paths_.auto_file);
  }
  if (const auto* error = std::get_if<automatic::AutoError>(&loaded)) {
    status.problem = automatic::display_text(*error);
    return status;
  }
  const auto& file = std::get<automatic::AutoFile>(loaded);
  status.enabled = file.enabled;
  status.every_minutes = file.every_minutes;
  status.keep = file.keep;
  status.last_success_at = file.last_success_at;
  status.last_result = file.last_result;
  // Released files that are gone are left out, while retry entries stay listed even if their file
  // can't be found.
  status.released = notes(file.released, true);
  status.retry = notes(file.last_retry, false);
  return status;
}

OrError<AutoStatus, BackupError> BackupCoordinator::set_auto_enabled(bool enabled) {
  {
    auto admitted = admit(state_, JobKind::Backup);
    if (const auto* running = std::get_if<JobKind>(&admitted)) {
      return BackupError::busy(BackupError::Kind::BusyForBackup, *running);
    }
    // Needs settings that load completely; any load error, not just a missing file, is answered
    // with NotSetUp.
    if (!std::holds_alternative<config::BackupSettings>(config::load(paths_.settings_file))) {
      return BackupError::of(BackupError::Kind::NotSetUp);
    }
    std::lock_guard<std::mutex> file_lock(auto_file_mutex_);
    auto loaded = automatic::load(paths_.auto_file);
    if (const auto* error = std::get_if<automatic::AutoError>(&loaded)) {
      return BackupError::of(BackupError::Kind::Settings, automatic::display_text(*error));
    }
    auto& file = std::get<automatic::AutoFile>(loaded);
    // Only this field changes; the interval, the count to keep and the past results are saved back
    // as loaded.
    file.enabled = enabled;
    if (auto saved = automatic::save(paths_.auto_file, file); !saved) {
      return BackupError::of(BackupError::Kind::Settings, automatic::display_text(saved.error()));
    }
  }
  // Called after the block has closed: auto_status locks the file mutex again, and a std::mutex
  // held by the same thread would deadlock.
  return auto_status();
}

OrError<AutoStatus, BackupError> BackupCoordinator::reset_auto() {
  {
    auto admitted = admit(state_, JobKind::Backup);
    if (const auto* running = std::get_if<JobKind>(&admitted)) {
      return BackupError::busy(BackupError::Kind::BusyForBackup, *running);
    }
    std::lock_guard<std::mutex> file_lock(auto_file_mutex_);
    // Saves the defaults without loading first, so a state file that can't be read can still be
    // replaced. The former results and the released and retry lists go with it.
    if (auto saved = automatic::save(paths_.auto_file, automatic::AutoFile{}); !saved) {
      return BackupError::of(BackupError::Kind::Settings, automatic::display_text(saved.error()));
    }
  }
  return auto_status();
}

}  // namespace quorvel::backup::coordinator
