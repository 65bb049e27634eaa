/*
 * Runs a due backup on each tick and reports the outcome only when there is something to tell. The
 * timer thread sleeps and calls auto_backup_tick, which passes the coordinator's result through
 * auto_event; tell then writes the event to the error stream and sends it to the windows.
 * Exceptions stop at the tick, so the loop goes on to its next sleep.
 */
#include "setup/auto_backup_timer.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "test_mode.h"

namespace quorvel::app_lib::setup {
namespace {

namespace coordinator = backup::coordinator;

// A run that made no file is not quiet even without a failure, and neither is one whose rotation
// only left a note.
bool quiet(const coordinator::Ran& ran) {
  const coordinator::BackupReport& report = ran.report;
  if (!report.failed.empty() || report.fatal || report.blocked || report.made.empty()) return false;
  for (const coordinator::SpaceRotation& rotation : ran.rotations) {
    if (!rotation.released.empty() || rotation.note) return false;
  }
  return true;
}

void tell(App& app, const AutoBackupEvent& event, std::ostream& err) {
  err << "WARN 自动备份:" << event.text << "\n" << std::flush;
  nlohmann::ordered_json payload;
  payload["reason"] = event.reason;
  payload["text"] = event.text;
  app.shell.send_event(std::nullopt, "backup://auto", payload.dump());
}

}  // namespace

std::optional<AutoBackupEvent> auto_event(const coordinator::AutoTick& tick) {
  if (const auto* refused = std::get_if<coordinator::Refused>(&tick)) {
    return AutoBackupEvent{"refused:" + refused->text, refused->text};
  }
  if (const auto* ran = std::get_if<coordinator::Ran>(&tick)) {
    if (quiet(*ran)) return std::nullopt;
    return AutoBackupEvent{"ran:" + ran->summary, ran->summary};
  }
  return std::nullopt;
}

std::chrono::milliseconds auto_backup_interval() {
  const char* value = std::getenv(AUTO_BACKUP_TICK_ENV);
  if (value != nullptr) {
    const std::string_view text(value);
    long long ms = 0;
    // The whole text must be a number: "500" gives 500 ms, while "500ms" stops at the "m" and,
    // like "0", "-5" or an overflowing value, falls back to 60 s.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (error == std::errc() && end == text.data() + text.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(60);
}

void auto_backup_tick(App& app, coordinator::BackupCoordinator& backup, std::ostream& err) {
  // In C++ an exception leaving the thread's function ends the process.
  try {
    if (std::optional<AutoBackupEvent> event = auto_event(backup.run_auto_if_due())) tell(app, *event, err);
  } catch (const std::exception& error) {
    err << "WARN 自动备份:" << error.what() << "\n" << std::flush;
  } catch (...) {
    err << "WARN 自动备份:未知异常\n" << std::flush;
  }
}

std::jthread spawn_auto_backup_timer(App& app, std::shared_ptr<coordinator::BackupCoordinator> backup,
                                     std::chrono::milliseconds interval, std::ostream& err) {
  if (test_mode()) return {};
  // The lambda shares ownership of the coordinator but holds app and err by reference, so both
  // must outlive the thread.
  return std::jthread([&app, backup = std::move(backup), interval, &err](std::stop_token stop) {
    while (backup->clock().sleep(stop, interval)) auto_backup_tick(app, *backup, err);
  });
}

}  // namespace quorvel::app_lib::setup
