/*
 * Answers the shell's commands from state kept in App and its ManagedState. The deep link and the
 * settings request are one-shot: reading them also clears them, so a page can ask at startup for
 * what arrived before it was listening.
 */
#include "commands/shell.h"

#include "app_context.h"
#include "hotkeys/hotkey_service.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::shell_cmd {

CommandResult consume_deep_link(App& app) {
  QV_ASSIGN(ManagedState * state, managed(app, "consume_deep_link", "pending"));
  // Take and clear are one exchange, so a second call gets null instead of the same link.
  std::optional<std::string> link = state->pending_deep_link.exchange(std::nullopt);
  return link ? Json(*link) : Json(nullptr);
}

namespace {

// HotkeysDto: the two accelerator texts, capture first.
Json hotkeys_dto(const hotkeys::HotkeyPair& pair) {
  Json dto = Json::object();
  dto["capture"] = pair.capture.text;
  dto["notebook"] = pair.notebook.text;
  return dto;
}

}  // namespace

CommandResult get_hotkeys(App& app) {
  QV_ASSIGN(ManagedState * state, managed(app, "get_hotkeys", "HotkeyState"));
  return hotkeys_dto(state->hotkeys.get());
}

CommandResult set_hotkey(App& app, const std::string& which, const std::string& accel) {
  // The answer is the pair that change_hotkey returns, so the caller sees both accelerators after
  // changing one.
  QV_ASSIGN(hotkeys::HotkeyPair pair, hotkeys::change_hotkey(app, which, accel));
  return hotkeys_dto(pair);
}

CommandResult hotkey_conflicts(App& app) {
  Json list = Json::array();
  for (const std::string& accel : app.hotkey_conflicts.get()) list.push_back(accel);
  return list;
}

CommandResult wm_composited(App& app) { return Json(app.shell.wm_composited()); }

CommandResult open_settings(App& app) {
  // Set before the window is shown and the event sent: a page that starts too late for the event
  // still finds the flag through take_open_settings.
  app.pending_open_settings.store(true);
  app.shell.show_window(NOTEBOOK_LABEL);
  app.shell.send_event(std::nullopt, "open-settings", "null");
  return Json(nullptr);
}

CommandResult take_open_settings(App& app) {
  return Json(app.pending_open_settings.exchange(false));
}

}  // namespace quorvel::app_lib::shell_cmd
