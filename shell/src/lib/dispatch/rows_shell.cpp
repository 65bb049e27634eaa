// The command table rows of one area. Each entry reads the command's
// arguments in the table's order, stopping at the first that fails, and
// only then calls the body.
#include <utility>

#include "dispatch/command.h"
#include "commands/shell.h"

namespace quorvel::app_lib::dispatch {

std::span<const CommandRow> shell_rows() {
  static const CommandRow rows[] = {
    // shell
    {"consume_deep_link", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return shell_cmd::consume_deep_link(app);
    }},
    {"get_hotkeys", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return shell_cmd::get_hotkeys(app);
    }},
    {"set_hotkey", Runs::Main, [](App& app, const Args& a) -> CommandResult {
      QV_ASSIGN(auto which, a.text("which"));
      QV_ASSIGN(auto accel, a.text("accel"));
      return shell_cmd::set_hotkey(app, which, accel);
    }},
    {"hotkey_conflicts", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return shell_cmd::hotkey_conflicts(app);
    }},
    {"wm_composited", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return shell_cmd::wm_composited(app);
    }},
    {"open_settings", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return shell_cmd::open_settings(app);
    }},
    {"take_open_settings", Runs::Main, [](App& app, const Args& ) -> CommandResult {
      return shell_cmd::take_open_settings(app);
    }},
  };
  return rows;
}

}  // namespace quorvel::app_lib::dispatch
