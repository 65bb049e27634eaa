// The command table rows of one area. Each entry reads the command's
// arguments in the table's order, stopping at the first that fails, and
// only then calls the body.
#include <utility>

#include "dispatch/command.h"
#include "commands/backup.h"

namespace quorvel::app_lib::dispatch {

// Third part in table()'s joining order. A name added here must differ from those of the other
// areas too, since the index covers the joined table and a repeat raises a bug while it is built.
std::span<const CommandRow> backup_rows() {
  // Static because the returned span points into this array. Rows with a coroutine put nullptr in
  // the main slot so that the function lands in task, as table() requires of Pool rows.
  static const CommandRow rows[] = {
    // backup
    {"backup_status", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return backup_cmd::backup_status(app);
    }},
    {"backup_begin_setup", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto dir, a.optional_text("dir"));
      return backup_cmd::backup_begin_setup(app, dir);
    }},
    {"backup_confirm_setup", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto code, a.text("code"));
      return backup_cmd::backup_confirm_setup(app, code);
    }},
    {"backup_cancel_setup", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return backup_cmd::backup_cancel_setup(app);
    }},
    {"backup_set_dir", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto dir, a.text("dir"));
      return backup_cmd::backup_set_dir(app, dir);
    }},
    {"backup_run", Runs::Pool, nullptr, [](App& app, const Args& ) -> boost::asio::awaitable<CommandResult> {
      // Started by the same co_spawn as a Task row: the Pool label moves no work by itself, so the
      // body has to hand its file work to the pool.
      co_return co_await backup_cmd::backup_run(app);
    }},
    {"backup_retry_cleanup", Runs::Pool, nullptr, [](App& app, const Args& ) -> boost::asio::awaitable<CommandResult> {
      co_return co_await backup_cmd::backup_retry_cleanup(app);
    }},
    {"backup_open_dir", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return backup_cmd::backup_open_dir(app);
    }},
    {"backup_list", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return backup_cmd::backup_list(app);
    }},
    {"backup_verify", Runs::Pool, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      // path lives in the coroutine frame until the awaited body finishes, so a reference to it
      // stays valid across suspensions.
      QV_CO_ASSIGN(auto path, a.text("path"));
      co_return co_await backup_cmd::backup_verify(app, path);
    }},
    {"backup_restore", Runs::Pool, nullptr, [](App& app, const Args& a) -> boost::asio::awaitable<CommandResult> {
      // If both arguments are bad, the page hears about file and not about code.
      QV_CO_ASSIGN(auto file, a.text("file"));
      QV_CO_ASSIGN(auto code, a.text("code"));
      co_return co_await backup_cmd::backup_restore(app, file, code);
    }},
    {"backup_auto_status", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return backup_cmd::backup_auto_status(app);
    }},
    {"backup_set_auto", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto enabled, a.boolean("enabled"));
      return backup_cmd::backup_set_auto(app, enabled);
    }},
    {"backup_reset_auto", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return backup_cmd::backup_reset_auto(app);
    }},
  };
  return rows;
}

}  // namespace quorvel::app_lib::dispatch
