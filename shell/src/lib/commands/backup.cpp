#include "commands/backup.h"

#include "backup/coordinator/job_kind.h"
#include "commands/records.h"
#include "commands/unavailable.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::backup_cmd {
namespace {

namespace coordinator = backup::coordinator;

using records::optional_text;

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

}  // namespace

Json backup_status_dto(const coordinator::BackupStatus& status) {
  Json dto;
  dto["configured"] = status.configured;
  dto["dir"] = status.dir;
  dto["blocked"] = optional_text(status.blocked);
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

CommandResult backup_begin_setup(App&, const std::optional<std::string>&) {
  return not_in_this_version("backup_begin_setup");
}

CommandResult backup_confirm_setup(App&, const std::string&) {
  return not_in_this_version("backup_confirm_setup");
}

CommandResult backup_cancel_setup(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_cancel_setup"));
  backup->cancel_setup();
  return Json(nullptr);
}

CommandResult backup_set_dir(App&, const std::string&) { return not_in_this_version("backup_set_dir"); }

boost::asio::awaitable<CommandResult> backup_run(App&) { co_return not_in_this_version("backup_run"); }

boost::asio::awaitable<CommandResult> backup_retry_cleanup(App&) {
  co_return not_in_this_version("backup_retry_cleanup");
}

CommandResult backup_open_dir(App&) { return not_in_this_version("backup_open_dir"); }

CommandResult backup_list(App&) { return not_in_this_version("backup_list"); }

boost::asio::awaitable<CommandResult> backup_verify(App&, const std::string&) {
  co_return not_in_this_version("backup_verify");
}

boost::asio::awaitable<CommandResult> backup_restore(App&, const std::string&, const std::string&) {
  co_return not_in_this_version("backup_restore");
}

CommandResult backup_auto_status(App& app) {
  QV_ASSIGN(auto* backup, service(app, "backup_auto_status"));
  return backup_auto_dto(backup->auto_status());
}

CommandResult backup_set_auto(App&, bool) { return not_in_this_version("backup_set_auto"); }

CommandResult backup_reset_auto(App&) { return not_in_this_version("backup_reset_auto"); }

}  // namespace quorvel::app_lib::backup_cmd
