// How an accelerator text is shown beside a tray menu item on this
// desktop: "Ctrl+Super+Alt+Shift+N" in that order of modifiers (Command is
// the Super key here), keys by their short names ("N", "1", "Up", "F5").
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app_lib::hotkeys {

// None when the text does not parse; the item then shows no accelerator.
std::optional<std::string> menu_label(std::string_view accel_text);

}  // namespace quorvel::app_lib::hotkeys
