// A global hotkey as the shortcut service registers it: a set of modifiers
// and one key, named by its physical key code ("KeyN", "Digit1", "F5",
// "ArrowUp", "Space", "Backquote"...). Two hotkeys are the same shortcut
// exactly when both members are equal; the accelerator text a hotkey was
// parsed from is kept beside it by its owner, never rebuilt from it.
//
// Plain value; safe to copy across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app_lib::hotkeys {

// Bits of Hotkey::modifiers. Command is the Super key on Linux.
inline constexpr std::uint8_t MOD_COMMAND = 1;
inline constexpr std::uint8_t MOD_OPTION = 2;
inline constexpr std::uint8_t MOD_CONTROL = 4;
inline constexpr std::uint8_t MOD_SHIFT = 8;

struct Hotkey {
  std::uint8_t modifiers = 0;
  // The key's code in its canonical spelling, as listed by `all_key_codes`.
  std::string key;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// Reads an accelerator text such as "Cmd+Alt+N"; none when the text is not
// a valid accelerator. The text is split at every "+"; each piece is trimmed
// of ASCII white space and read without regard to letter case. Modifiers:
// Cmd, Command, Super, CmdOrCtrl, CmdOrControl, CommandOrCtrl,
// CommandOrControl (Command); Alt, Option; Ctrl, Control; Shift. Exactly one
// key, as the last piece: a key code of `all_key_codes`, a short form (see
// accelerator.cpp), or a single letter, digit or one of ` - = [ ] \ ; ' , . /
// An empty piece, a second key, a piece after the key, no key at all, or an
// unknown name make the text invalid. A key alone (one piece) is valid.
std::optional<Hotkey> parse_accelerator(std::string_view text);

// Every key code the parser can yield, in its canonical spelling.
const std::vector<std::string>& all_key_codes();

// The X keysym (the XK_ value of <X11/keysymdef.h>) that the key produces
// unshifted; 0 for a code the parser never yields.
std::uint32_t x11_keysym(std::string_view key_code);

}  // namespace quorvel::app_lib::hotkeys
