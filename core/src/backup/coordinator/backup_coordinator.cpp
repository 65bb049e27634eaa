/*
 * Builds the coordinator, answers status queries and drops a pending ceremony. A status is put
 * together from two sources: the facts guarded by the mutex are copied first, then the settings
 * file is read with the mutex released, so the two halves may describe slightly different moments.
 */
#include "backup/coordinator/backup_coordinator.h"

#include <utility>
#include <variant>

#include "backup/config/load.h"
#include "backup/file_io.h"

namespace quorvel::backup::coordinator {

BackupCoordinator::BackupCoordinator(BackupPaths paths, std::string app_version, BackupClock clock,
                                     engine::steps::Observer engine_observer, restore::Observer restore_observer)
    : paths_(std::move(paths)),
      app_version_(std::move(app_version)),
      clock_(std::move(clock)),
      engine_observer_(std::move(engine_observer)),
      restore_observer_(std::move(restore_observer)) {}

BackupStatus BackupCoordinator::status() const {
  BackupStatus status;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    status.busy = state_.inner.busy;
    status.blocked = state_.inner.blocked;
    status.awaiting_ceremony = state_.inner.pending_setup.has_value();
  }
  // Loaded afresh on every call, so a directory changed by set_dir shows up without any cached
  // copy to refresh.
  auto loaded = config::load(paths_.settings_file);
  if (const auto* settings = std::get_if<config::BackupSettings>(&loaded)) {
    status.configured = true;
    status.dir = io::display_text(settings->dir);
    return status;
  }
  status.dir = io::display_text(paths_.default_dir);
  const auto& error = std::get<config::ConfigError>(loaded);
  // A missing settings file is the normal state before setup, so it leaves both `configured` false
  // and `problem` absent.
  if (error.kind != config::ConfigError::Kind::NotSetUp) status.problem = config::display_text(error);
  return status;
}

void BackupCoordinator::cancel_setup() {
  std::lock_guard<std::mutex> lock(state_.mutex);
  state_.inner.pending_setup.reset();
}

}  // namespace quorvel::backup::coordinator
