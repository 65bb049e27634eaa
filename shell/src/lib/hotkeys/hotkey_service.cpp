#include "hotkeys/hotkey_service.h"

#include <string>
#include <vector>

#include "app_context.h"
#include "base/bug.h"
#include "hotkeys/hotkey_config.h"
#include "setup/managed_state.h"

namespace quorvel::app_lib::hotkeys {
namespace {

ManagedState& state_of(App& app, std::string_view step) {
  if (!app.state) raise_bug(std::string(step) + " 在启动装配之前被调用,必是 bug");
  return *app.state;
}

}  // namespace

void register_hotkeys_at_start(App& app, const std::optional<std::filesystem::path>& config_dir) {
  ManagedState& state = state_of(app, "register_hotkeys_at_start");
  state.hotkeys_file = hotkeys_path(config_dir);
  HotkeyConfig config = load_hotkey_config(state.hotkeys_file);
  // Each text falls back on its own: a bad capture text leaves the
  // notebook's as it is.
  HotkeyPair pair{parse_hotkey_or(config.capture, DEFAULT_CAPTURE_ACCEL),
                  parse_hotkey_or(config.notebook, DEFAULT_NOTEBOOK_ACCEL)};
  state.hotkeys.set(pair);

  std::vector<std::string> refused;
  for (const HotkeyBinding* binding : {&pair.capture, &pair.notebook}) {
    if (!app.shell.register_hotkey(binding->hotkey)) refused.push_back(binding->text);
  }
  app.hotkey_conflicts.set(std::move(refused));
}

HotkeyPair current_hotkeys(App& app) { return state_of(app, "current_hotkeys").hotkeys.get(); }

void on_hotkey_event(App& app, const Hotkey& hotkey, bool pressed) {
  // Only presses act.
  if (!pressed || !app.state) return;
  // Copied out, so the window is shown without the lock.
  HotkeyPair pair = app.state->hotkeys.get();
  if (hotkey == pair.capture.hotkey) {
    app.shell.show_window(CAPTURE_LABEL);
  } else if (hotkey == pair.notebook.hotkey) {
    app.shell.show_window(NOTEBOOK_LABEL);
  }
}

}  // namespace quorvel::app_lib::hotkeys
