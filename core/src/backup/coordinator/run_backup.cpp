/*
 * Runs one batch of space backups, either on request or when the automatic schedule finds one due.
 * Both entry points are admitted first, let run_batch check the preconditions and call the engine,
 * and have finish_batch turn the outcomes into a report. The automatic path also rotates older
 * files and stores its result. state_.mutex is held for short reads and writes, not across the
 * engine's work.
 */
#include <fmt/format.h>

#include "backup/automatic/load.h"
#include "backup/automatic/save.h"
#include "backup/automatic/schedule.h"
#include "backup/config/load.h"
#include "backup/coordinator/admission.h"
#include "backup/coordinator/backup_coordinator.h"
#include "backup/engine/backup_all.h"
#include "backup/file_io.h"
#include "spaces/catalog.h"

namespace quorvel::backup::coordinator {
namespace {

// Both leftover fields stay empty when the failure left no file behind.
BackupFailed failed_of(const std::string& space_id, const engine::SpaceFailure& failure) {
  BackupFailed failed{space_id, failure.message, std::nullopt, std::nullopt};
  if (const auto* unverified = std::get_if<engine::Unverified>(&failure.leftover)) {
    failed.leftover_kind = "unverified";
    failed.leftover_path = io::display_text(unverified->path);
  } else if (const auto* invalid = std::get_if<engine::Invalid>(&failure.leftover)) {
    failed.leftover_kind = "invalid";
    failed.leftover_path = io::display_text(invalid->path);
  }
  return failed;
}

}  // namespace

// Zero counts are left out except the first: 3 made, 1 failed and 2 old files deleted give "备好 3
// 个空间 · 失败 1 个 · 清掉 2 份旧备份". noted counts spaces, the other rotation figures count files.
std::string summarize(const BackupReport& report, const std::vector<SpaceRotation>& rotations) {
  std::vector<std::string> parts{fmt::format("备好 {} 个空间", report.made.size())};
  if (!report.failed.empty()) parts.push_back(fmt::format("失败 {} 个", report.failed.size()));
  if (report.skipped != 0) parts.push_back(fmt::format("还有 {} 个根本没跑", report.skipped));
  if (report.fatal) parts.push_back(fmt::format("整批停下:{}", *report.fatal));
  size_t deleted = 0, noted = 0, released = 0, retry = 0;
  for (const SpaceRotation& rotation : rotations) {
    deleted += rotation.deleted.size();
    noted += rotation.note ? 1 : 0;
    released += rotation.released.size();
    retry += rotation.retry.size();
  }
  if (deleted != 0) parts.push_back(fmt::format("清掉 {} 份旧备份", deleted));
  if (noted != 0) parts.push_back(fmt::format("{} 个空间这轮没清理(刚备好的那份复验没过)", noted));
  if (released != 0) parts.push_back(fmt::format("{} 份旧文件从此不再自动管", released));
  if (retry != 0) parts.push_back(fmt::format("{} 份下次再试", retry));
  return fmt::format("{}", fmt::join(parts, " · "));
}

OrError<BackupCoordinator::BatchRun, BackupError> BackupCoordinator::run_batch() {
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (state_.inner.blocked) return BackupError::of(BackupError::Kind::Blocked, *state_.inner.blocked);
    if (state_.inner.pending_setup) return BackupError::of(BackupError::Kind::SetupUnconfirmed);
  }
  auto loaded = settings();
  if (!loaded) return loaded.error();
  // Probing the target once here turns an unusable directory into a single error instead of one
  // failure per space.
  if (auto prepared = engine::prepare_target(loaded->dir); !prepared) {
    return BackupError::of(BackupError::Kind::Target, prepared.error().display_text());
  }
  auto catalog = spaces::SpaceCatalog::load(paths_.main_db, paths_.data_dir, std::nullopt);
  if (!catalog) return BackupError::of(BackupError::Kind::SpacesUnreadable, catalog.error().message);
  // The count comes from the catalogue because a fatal stop leaves fewer outcomes than spaces.
  // loaded is moved from here; read run.settings afterwards.
  BatchRun run{{}, catalog->descriptors.size(), std::move(*loaded)};
  run.result = engine_observer_ ? engine::steps::backup_all(catalog->descriptors, run.settings, paths_.staging_dir,
                                                            app_version_, engine_observer_)
                                : engine::backup_all(catalog->descriptors, run.settings, paths_.staging_dir,
                                                     app_version_);
  return run;
}

BackupReport BackupCoordinator::finish_batch(const engine::BackupBatchResult& result, std::size_t space_count) {
  BackupReport report;
  // Undeletable plaintext alone blocks later batches, since run_batch refuses while blocked is
  // set; other fatal reasons end just this one. retry_cleanup lifts the block after a clean sweep.
  if (result.fatal && result.fatal->kind == engine::BatchFatal::Kind::PlaintextUndeletable) {
    std::string text = result.fatal->display_text();
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.inner.blocked = text;
    report.blocked = std::move(text);
  }
  for (const engine::SpaceBackupOutcome& outcome : result.outcomes) {
    if (const auto* made = std::get_if<engine::MadeFile>(&outcome.result)) {
      report.made.push_back({outcome.space_id, io::display_text(made->path), made->plain_bytes});
    } else {
      report.failed.push_back(failed_of(outcome.space_id, std::get<engine::SpaceFailure>(outcome.result)));
    }
  }
  if (result.fatal) report.fatal = result.fatal->display_text();
  const std::size_t reached = report.made.size() + report.failed.size();
  // Of 5 spaces with 2 made and 1 failed before a fatal stop, 2 are skipped. The comparison keeps
  // the unsigned subtraction from wrapping.
  report.skipped = space_count > reached ? space_count - reached : 0;
  return report;
}

OrError<BackupReport, BackupError> BackupCoordinator::run_backup() {
  auto admitted = admit(state_, JobKind::Backup);
  if (const auto* running = std::get_if<JobKind>(&admitted)) {
    return BackupError::busy(BackupError::Kind::BusyForBackup, *running);
  }
  auto run = run_batch();
  if (!run) return run.error();
  return finish_batch(run->result, run->space_count);
}

// A failed run replaces last_result yet keeps the old last_success_at, so the schedule still
// counts from the last success.
void BackupCoordinator::remember(automatic::AutoFile& state, const std::string& text, bool success) {
  if (success) state.last_success_at = automatic::stamp(clock_.wall());
  state.last_result = text;
  OrError<void, automatic::AutoError> saved;
  {
    std::lock_guard<std::mutex> file_lock(auto_file_mutex_);
    saved = automatic::save(paths_.auto_file, state);
  }
  if (saved) return;
  // The file lock is already released, so the two mutexes are not nested. After a failed save the
  // file keeps its old stamp; last_auto_attempt still holds off repeats in this process, but a
  // restart loses it.
  std::lock_guard<std::mutex> lock(state_.mutex);
  state_.inner.pending_notice = fmt::format("自动备份跑完了,但结果没能记下来({})——下次启动可能会多备一份",
                                            automatic::display_text(saved.error()));
}

AutoTick BackupCoordinator::run_auto_if_due() {
  auto admitted = admit(state_, JobKind::Backup);
  if (const auto* running = std::get_if<JobKind>(&admitted)) {
    return Skipped{{SkipReason::Kind::Busy, *running}};
  }
  std::variant<automatic::AutoFile, automatic::AutoError> loaded;
  {
    std::lock_guard<std::mutex> file_lock(auto_file_mutex_);
    loaded = automatic::load(paths_.auto_file);
  }
  if (const auto* error = std::get_if<automatic::AutoError>(&loaded)) return Refused{automatic::display_text(*error)};
  automatic::AutoFile& state = std::get<automatic::AutoFile>(loaded);
  if (!state.enabled) return Skipped{{SkipReason::Kind::Disabled}};
  if (!std::holds_alternative<config::BackupSettings>(config::load(paths_.settings_file))) {
    return Skipped{{SkipReason::Kind::NotSetUp}};
  }
  {
    // Checked ahead of run_batch so that a waiting setup is a skip that records nothing. A block
    // is not checked here: run_batch refuses it, and that refusal is remembered as the last
    // result.
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (state_.inner.pending_setup) return Skipped{{SkipReason::Kind::AwaitingCeremony}};
  }
  std::optional<automatic::WallTime> last;
  if (state.last_success_at) last = automatic::parse_stamp(*state.last_success_at);
  if (!automatic::due(clock_.wall(), last, state.every_minutes)) return Skipped{{SkipReason::Kind::NotDue}};
  {
    // A failed run leaves last_success_at alone, so without this second check the next tick could
    // start another at once. With every_minutes at 60, a tick 3599 seconds after the last attempt
    // is not due and one at 3600 is.
    const auto now = clock_.monotonic();
    std::lock_guard<std::mutex> lock(state_.mutex);
    const auto& attempt = state_.inner.last_auto_attempt;
    if (attempt && std::chrono::duration_cast<std::chrono::seconds>(now - *attempt) <
                       std::chrono::minutes(state.every_minutes)) {
      return Skipped{{SkipReason::Kind::NotDue}};
    }
    // Set before the batch so that an attempt counts whatever its result.
    state_.inner.last_auto_attempt = now;
  }

  auto run = run_batch();
  if (!run) {
    std::string text = display_text(run.error());
    remember(state, text, false);
    return Refused{std::move(text)};
  }
  std::vector<SpaceRotation> rotations;
  for (const engine::SpaceBackupOutcome& outcome : run->result.outcomes) {
    const auto* made = std::get_if<engine::MadeFile>(&outcome.result);
    // Rotation runs only for a space with a new file, so a failed space is not rotated.
    if (made == nullptr) continue;
    automatic::RotationResult rotated =
        automatic::rotate_space(state, outcome.space_id, made->path, made->salt, run->settings.key);
    if (rotated.deleted.empty() && rotated.released.empty() && rotated.retry.empty() && !rotated.note) continue;
    rotations.push_back({outcome.space_id, std::move(rotated.deleted), std::move(rotated.released),
                         std::move(rotated.retry), std::move(rotated.note)});
  }
  BackupReport report = finish_batch(run->result, run->space_count);
  std::string summary = summarize(report, rotations);
  // One made file is enough for success: 1 made and 4 failed still moves last_success_at. The save
  // follows the rotation loop so that it includes whatever rotation changed in state.
  remember(state, summary, !report.made.empty());
  return Ran{std::move(report), std::move(rotations), std::move(summary)};
}

}  // namespace quorvel::backup::coordinator
