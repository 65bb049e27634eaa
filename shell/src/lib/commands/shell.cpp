#include "commands/shell.h"

#include "app_context.h"
#include "commands/unavailable.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::shell_cmd {

CommandResult consume_deep_link(App& app) {
  QV_ASSIGN(ManagedState * state, managed(app, "consume_deep_link", "pending"));
  std::optional<std::string> link = state->pending_deep_link.exchange(std::nullopt);
  return link ? Json(*link) : Json(nullptr);
}

// Hotkeys arrive with the global-hotkey layer.
CommandResult get_hotkeys(App&) { return not_in_this_version("get_hotkeys"); }
CommandResult set_hotkey(App&, const std::string&, const std::string&) {
  return not_in_this_version("set_hotkey");
}

CommandResult hotkey_conflicts(App& app) {
  Json list = Json::array();
  for (const std::string& accel : app.hotkey_conflicts.get()) list.push_back(accel);
  return list;
}

CommandResult wm_composited(App& app) { return Json(app.shell.wm_composited()); }

CommandResult open_settings(App& app) {
  app.pending_open_settings.store(true);
  app.shell.show_window(NOTEBOOK_LABEL);
  app.shell.send_event(std::nullopt, "open-settings", "null");
  return Json(nullptr);
}

CommandResult take_open_settings(App& app) {
  return Json(app.pending_open_settings.exchange(false));
}

}  // namespace quorvel::app_lib::shell_cmd
