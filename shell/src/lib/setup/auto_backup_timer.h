// The clock of automatic backups: one thread that wakes every minute and
// asks the backup coordinator to run an automatic batch if one is due.
// The schedule, rotation and bookkeeping are the coordinator's; the timer
// turns a tick's outcome into a notice when there is something to tell: a
// line "WARN 自动备份:…" on standard error and the event "backup://auto"
// to every window.
//
// The application owns the thread (App::auto_backup_timer): a stop request
// ends its sleep, and the exit joins it, so the thread never outlives the
// coordinator or the shell port it uses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app.h"
#include "backup/coordinator/backup_coordinator.h"

namespace quorvel::app_lib::setup {

// The payload of "backup://auto"; its keys in this order.
struct AutoBackupEvent {
  std::string reason;  // "refused:" + the text, or "ran:" + the summary
  std::string text;    // the sentence to show

  friend bool operator==(const AutoBackupEvent&, const AutoBackupEvent&) = default;
};

// No event for a skipped tick or a quiet run (every space made a file,
// nothing failed or stopped, rotation released nothing and noted nothing).
std::optional<AutoBackupEvent> auto_event(const backup::coordinator::AutoTick& tick);

// The time between ticks: 60 s, or the milliseconds in
// QUORVEL_AUTO_BACKUP_TICK_MS (a positive whole number), with which the page
// tests shorten it. Read once at start.
inline constexpr const char* AUTO_BACKUP_TICK_ENV = "QUORVEL_AUTO_BACKUP_TICK_MS";
std::chrono::milliseconds auto_backup_interval();

// One tick: the coordinator's attempt, then its notice if it has one. An
// exception thrown on the way is written as "WARN 自动备份:" and its text,
// and the tick ends; it never ends the thread.
void auto_backup_tick(App& app, backup::coordinator::BackupCoordinator& coordinator, std::ostream& err);

// Starts the timer, or (in test mode, VD_DB_PATH set) nothing: an empty
// thread. Sleeps on the coordinator's clock before each tick, the first
// included, so nothing runs in the first interval after start.
std::jthread spawn_auto_backup_timer(App& app, std::shared_ptr<backup::coordinator::BackupCoordinator> coordinator,
                                     std::chrono::milliseconds interval, std::ostream& err);

}  // namespace quorvel::app_lib::setup
