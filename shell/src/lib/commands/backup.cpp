/*
 * Carries the backup commands to the BackupCoordinator in the managed state and turns its outcomes
 * into JSON or an error text. Each command first fetches the coordinator and ends with a refusal
 * when the set-up's state is not there yet. Running, cleaning up, verifying and restoring are
 * coroutines that do their work on the blocking pool through on_worker; the other commands call
 * the coordinator directly on the calling thread. Restoring also involves the space registry: it
 * keeps the lifecycle lock and a configuration transition from before the restore until the new
 * space is integrated.
 */
#include "commands/backup.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backup/coordinator/job_kind.h"
#include "blocking_work.h"
#include "commands/records.h"
#include "setup/managed_state.h"
#include "spaces/integrate.h"
#include "text/unicode.h"

namespace quorvel::app_lib::backup_cmd {
namespace {

namespace coordinator = backup::coordinator;

using records::optional_text;

// The pointer is borrowed: the managed state keeps ownership, so it is good for as long as that
// state lives. "backup" here is just the name the refusal shows.
Result<coordinator::BackupCoordinator*> service(App& app, std::string_view command) {
  QV_ASSIGN(ManagedState * state, managed(app, command, "backup"));
  return state->backup.get();
}

Json notes_json(const std::vector<coordinator::AutoNote>& notes) {
  Json list = Json::array();
  for (const coordinator::AutoNote& note : notes) {
    Json item;
    item["path"] = note.path;
    item["why"] = note.why;
    list.push_back(std::move(item));
  }
  return list;
}

// The coordinator's answer as the command's: the record mapped, an error
// as its display text.
template <class T, class Map>
CommandResult answer(OrError<T, coordinator::BackupError> outcome, Map map) {
  // The map runs on success alone, so it may take the value for granted.
  if (!outcome) return fail(coordinator::display_text(outcome.error()));
  return map(std::move(outcome).value());
}
// There is no value to map, so success is answered as JSON null.
CommandResult answer(OrError<void, coordinator::BackupError> outcome) {
  if (!outcome) return fail(coordinator::display_text(outcome.error()));
  return Json(nullptr);
}

// The work on the blocking worker pool; a worker that throws answers the
// command's own sentence with the exception's text.
template <class Work>
boost::asio::awaitable<CommandResult> on_worker(App& app, std::string_view failed, Work work) {
  // Stays empty when the work throws, which tells that case apart from work that ran and answered
  // an error of its own; such an error is returned unchanged below.
  std::optional<CommandResult> answered;
  std::string why;
  try {
    answered = co_await on_blocking_pool(app, std::move(work));
  } catch (const std::exception& error) {
    why = error.what();
  } catch (...) {
    // What was thrown is not a std::exception and has no text to offer, so a fixed phrase fills
    // the sentence.
    why = "未知异常";
  }
  if (answered) co_return std::move(*answered);
  // `failed` arrives as a parameter, so fmt cannot check it while compiling; it must hold one {}
  // for the reason, as the callers' sentences do.
  co_return fail(fmt::format(fmt::runtime(failed), why));
}

// A report counts as a successful answer even when it lists failed spaces or carries `fatal` or
// `blocked`, so whoever reads it must look at those fields and not only at whether the command
// succeeded.
Json backup_report_dto(const coordinator::BackupReport& report) {
  Json made = Json::array();
  for (const coordinator::BackupMade& file : report.made) {
    made.push_back(Json{{"space_id", file.space_id}, {"path", file.path}, {"bytes", file.bytes}});
  }
  Json failed = Json::array();
  for (const coordinator::BackupFailed& space : report.failed) {
    Json dto;
    dto["space_id"] = space.space_id;
    dto["message"] = space.message;
    dto["leftover_kind"] = optional_text(space.leftover_kind);
    dto["leftover_path"] = optional_text(space.leftover_path);
    failed.push_back(std::move(dto));
  }
  Json dto;
  dto["made"] = std::move(made);
  dto["failed"] = std::move(failed);
  dto["skipped"] = report.skipped;
  dto["fatal"] = optional_text(report.fatal);
  dto["blocked"] = optional_text(report.blocked);
  return dto;
}

}  // namespace

Json backup_status_dto(const coordinator::BackupStatus& status) {
  Json dto;
  dto["configured"] = status.configured;
  dto["dir"] = status.dir;
  dto["blocked"] = optional_text(status.blocked);
  // Null means no job is running; otherwise the key of the job's kind.
  dto["busy"] = status.busy ? Json(std::string(coordinator::job_kind_key(*status.busy))) : Json(nullptr);
  dto["awaiting_ceremony"] = status.awaiting_ceremony;
  dto["problem"] = optional_text(status.problem);
  return dto;
}

Json backup_auto_dto(const coordinator::AutoStatus& status) {
  Json dto;
  dto["enabled"] = status.enabled;
  dto["every_minutes"] = status.every_minutes;
  dto["keep"] = status.keep;
  dto["last_success_at"] = optional_text(status.last_success_at);
  dto["last_result"] = optional_text(status.last_result);
  dto["problem"] = optional_text(status.problem);
  dto["pending_notice"] = optional_text(status.pending_notice);
  dto["released"] = notes_json(status.released);
  dto["retry"] = notes_json(status.retry);
  return dto;
}

CommandResult backup_status(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_status"));
  return backup_status_dto(backup->status());
}

CommandResult backup_begin_setup(App& app, const std::optional<std::string>& dir) {
  QV_ASSIGN(auto* backup, service(app, "backup_begin_setup"));
  // A blank text means the default directory; any other text reaches the
  // coordinator as typed, which judges it.
  std::optional<std::string> chosen;
  // The trim is only a test for blankness: "  " leaves `chosen` empty, while " /x" is passed on
  // with its space.
  if (dir && !text::trim(*dir).empty()) chosen = *dir;
  return answer(backup->begin_setup(chosen), [](std::string code) { return Json(std::move(code)); });
}

CommandResult backup_confirm_setup(App& app, const std::string& code) {
  QV_ASSIGN(auto* backup, service(app, "backup_confirm_setup"));
  return answer(backup->confirm_setup(code));
}

CommandResult backup_cancel_setup(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_cancel_setup"));
  backup->cancel_setup();
  return Json(nullptr);
}

CommandResult backup_set_dir(App& app, const std::string& dir) {
  QV_ASSIGN(auto* backup, service(app, "backup_set_dir"));
  // On success the status is read afresh, so the answer shows the directory as the coordinator now
  // reports it.
  if (auto set = backup->set_dir(dir); !set) return fail(coordinator::display_text(set.error()));
  return backup_status_dto(backup->status());
}

boost::asio::awaitable<CommandResult> backup_run(App& app) {
  QV_CO_ASSIGN(auto* backup, service(app, "backup_run"));
  // The mapping to JSON happens inside the work too, so what comes back from the pool is the
  // finished answer.
  co_return co_await on_worker(app, "备份任务没跑起来:{}", [backup]() -> CommandResult {
    return answer(backup->run_backup(), backup_report_dto);
  });
}

boost::asio::awaitable<CommandResult> backup_retry_cleanup(App& app) {
  QV_CO_ASSIGN(auto* backup, service(app, "backup_retry_cleanup"));
  co_return co_await on_worker(app, "清扫任务没跑起来:{}", [backup]() -> CommandResult {
    // Success answers the status after the clean-up, not a report of what was removed.
    return answer(backup->retry_cleanup(), backup_status_dto);
  });
}

CommandResult backup_open_dir(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_open_dir"));
  const std::string dir = backup->status().dir;
  std::error_code error;
  // Created first so that a directory not made yet can still be opened; one that already exists is
  // no error here.
  std::filesystem::create_directories(std::filesystem::path(dir), error);
  if (error) return fail(fmt::format("打不开 {}:{}", dir, error.message()));
  // The shell answers with a text when it refuses and with nothing when it opened the directory.
  if (std::optional<std::string> refused = app.shell.open_local_dir(std::filesystem::path(dir))) {
    return fail(fmt::format("打不开 {}:{}", dir, *refused));
  }
  return Json(nullptr);
}

CommandResult backup_list(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_list"));
  return answer(backup->list_backups(), [](const std::vector<coordinator::BackupEntry>& entries) {
    Json list = Json::array();
    for (const coordinator::BackupEntry& entry : entries) {
      Json dto;
      dto["path"] = entry.path;
      dto["file_name"] = entry.file_name;
      dto["bytes"] = entry.bytes;
      // A missing modification time becomes null, so it cannot be mistaken for time 0.
      dto["modified_ms"] = entry.modified_ms ? Json(*entry.modified_ms) : Json(nullptr);
      list.push_back(std::move(dto));
    }
    return list;
  });
}

// `path` stays a reference through the whole coroutine, so the caller's string must outlive it.
boost::asio::awaitable<CommandResult> backup_verify(App& app, const std::string& path) {
  QV_CO_ASSIGN(auto* backup, service(app, "backup_verify"));
  // Captures by reference only: g++ 12 destroys a by-value string captured
  // into a lambda handed to a coroutine twice.
  co_return co_await on_worker(app, "验证任务没跑起来:{}", [backup, &path]() -> CommandResult {
    return answer(backup->verify_backup(path), [](const backup::Verified& verified) {
      Json dto;
      dto["space_id"] = verified.trailer.space_id;
      dto["space_name"] = optional_text(verified.trailer.space_name);
      dto["created_at"] = verified.trailer.created_at;
      dto["app_version"] = verified.trailer.app_version;
      dto["plain_bytes"] = verified.trailer.plain_bytes;
      return dto;
    });
  });
}

boost::asio::awaitable<CommandResult> backup_restore(App& app, const std::string& file, const std::string& code) {
  QV_CO_ASSIGN(ManagedState * state, managed(app, "backup_restore", "backup"));
  // Shared ownership, unlike the plain pointer in the other commands, keeps both objects alive
  // across the suspensions below.
  std::shared_ptr<coordinator::BackupCoordinator> backup = state->backup;
  std::shared_ptr<spaces::Spaces> registry = state->spaces;
  // Taken before the transition begins. Both locals last until the coroutine ends, so they also
  // cover the integration, and they go in reverse order: the transition first, then the lock.
  auto lifecycle = co_await registry->lock_lifecycle();
  sync::supervisor::ConfigTransition transition = registry->supervisor->begin_config_transition();
  // Carries the restored space out of the work, whose own answer is just null or an error.
  // Capturing by reference holds because this coroutine waits for the work before it goes on.
  std::optional<coordinator::RestoredSpace> restored;
  CommandResult worked = co_await on_worker(app, "恢复任务没跑起来:{}", [&]() -> CommandResult {
    auto done = backup->restore_backup(file, code);
    if (!done) return fail(coordinator::display_text(done.error()));
    restored = std::move(done).value();
    return Json(nullptr);
  });
  // Past this line `restored` has a value, since the work reports success only after setting it.
  if (!worked) co_return worked;
  // Published: from here on the command answers the space, whatever else
  // fails, and the warnings say what to do. Opening the space is blocking
  // database work, so it runs on the pool as well.
  spaces::RestoreIntegration integration;
  try {
    // Called without on_worker because an exception must become a warning here: on_worker would
    // turn it into a failed command, although the restored file is already on disk.
    integration = co_await on_blocking_pool(app, [&] {
      return spaces::integrate_restored(app, *registry, restored->space_id, restored->path,
                                        restored->staging_leftover);
    });
  } catch (const std::exception& error) {
    integration.warnings.push_back(fmt::format(
        "⚠ 恢复出来的库已经落在盘上({}),⛔ 没有覆盖任何东西 —— 但这一趟没装配进来:{}。"
        "先重启一次青札(启动时会重新装配一遍);若它仍然没出现在空间列表里,那就不是重启能修的,按上面那句原因处理那个文件",
        restored->path, error.what()));
  }
  Json dto;
  dto["space_id"] = restored->space_id;
  dto["path"] = restored->path;
  dto["source_space_name"] = optional_text(restored->source_space_name);
  dto["created_at"] = restored->created_at;
  // Success of the command means the space was restored; whether it was also taken into the
  // running program is told by this field and the warnings.
  dto["integrated"] = integration.integrated;
  dto["warnings"] = integration.warnings;
  co_return dto;
}

CommandResult backup_auto_status(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_auto_status"));
  return backup_auto_dto(backup->auto_status());
}

CommandResult backup_set_auto(App& app, bool enabled) {
  QV_ASSIGN(auto* backup, service(app, "backup_set_auto"));
  // Answers the full automatic-backup status after the change, in the same form as
  // backup_auto_status.
  return answer(backup->set_auto_enabled(enabled), backup_auto_dto);
}

CommandResult backup_reset_auto(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_reset_auto"));
  return answer(backup->reset_auto(), backup_auto_dto);
}

}  // namespace quorvel::app_lib::backup_cmd
