// A hotkey together with the accelerator text it was parsed from, and the
// application's two of them (capture and notebook). The text is kept
// exactly as it was given (not trimmed, not normalised): it is what the
// settings page, the tray and ".hotkeys.json" show; the hotkey is what is
// registered and compared.
//
// Plain values; safe to copy across threads.
#pragma once

#include <string>
#include <string_view>

#include "hotkeys/hotkey.h"

namespace quorvel::app_lib::hotkeys {

inline constexpr std::string_view DEFAULT_CAPTURE_ACCEL = "Cmd+Alt+N";
inline constexpr std::string_view DEFAULT_NOTEBOOK_ACCEL = "Cmd+Alt+M";

struct HotkeyBinding {
  Hotkey hotkey;
  std::string text;
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

struct HotkeyPair {
  HotkeyBinding capture;   // shows the capture window
  HotkeyBinding notebook;  // shows the notebook window
  friend bool operator==(const HotkeyPair&, const HotkeyPair&) = default;
};

// The text's hotkey with the text when it parses; else the default text's
// hotkey with the default text. A default that does not parse is a bug.
HotkeyBinding parse_hotkey_or(std::string_view text, std::string_view default_text);

// "Cmd+Alt+N" and "Cmd+Alt+M".
HotkeyPair default_hotkeys();

}  // namespace quorvel::app_lib::hotkeys
