// The application's two global hotkeys over the shell's shortcut service:
// registering them at start, answering their key events, and changing one
// of them for "set_hotkey". The pair lives in ManagedState::hotkeys, the
// accelerators refused at start in App::hotkey_conflicts. The tray's
// labels come from menu_label (included here for the shell).
//
// Thread safety: every function locks what it reads; the lock of the pair
// is never held together with another lock. The handler runs on the main
// thread, like the commands that change the pair.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app.h"
#include "base/result.h"
#include "hotkeys/binding.h"
#include "hotkeys/menu_label.h"

namespace quorvel::app_lib::hotkeys {

// At start, once app.state is in place: reads ".hotkeys.json" in the config
// directory (none: the defaults), falls back to each default separately,
// stores the pair, registers capture then notebook, and replaces the
// conflicts with the texts of those the system refused, capture first.
// Never writes the file, also not after falling back.
void register_hotkeys_at_start(App& app, const std::optional<std::filesystem::path>& config_dir);

// The pair held now (for the tray's labels). Needs app.state.
HotkeyPair current_hotkeys(App& app);

// The shortcut service's handler: a press of the capture hotkey shows the
// capture window, of the notebook hotkey the notebook window; releases and
// other hotkeys do nothing.
void on_hotkey_event(App& app, const Hotkey& hotkey, bool pressed);

// "set_hotkey": sets the capture or the notebook hotkey ("capture",
// "notebook", compared exactly) to `accel`, kept as given. Registers the
// new pair, or puts the previous one back and fails when the system refuses
// either hotkey or the file can't be saved; on success relabels the tray
// and empties the conflicts. The answer is the pair now in force.
Result<HotkeyPair> change_hotkey(App& app, std::string_view which, std::string_view accel);

}  // namespace quorvel::app_lib::hotkeys
