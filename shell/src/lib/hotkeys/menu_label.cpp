/*
 * Parses the accelerator and builds the label anew from modifier bits and key code, so the order
 * and spelling of the input don't show: "shift+ctrl+up" becomes "Ctrl+Shift+Up".
 */
#include "hotkeys/menu_label.h"

#include "hotkeys/hotkey.h"

namespace quorvel::app_lib::hotkeys {
namespace {

// "KeyN" → "N", "Digit1" → "1", "ArrowUp" → "Up"; other codes as they are.
std::string_view key_label(std::string_view code) {
  for (std::string_view prefix : {"Key", "Digit"}) {
    if (code.size() == prefix.size() + 1 && code.starts_with(prefix)) return code.substr(prefix.size());
  }
  if (code.starts_with("Arrow")) return code.substr(5);
  return code;
}

}  // namespace

std::optional<std::string> menu_label(std::string_view accel_text) {
  std::optional<Hotkey> hotkey = parse_accelerator(accel_text);
  if (!hotkey) return std::nullopt;
  std::string label;
  auto add_if = [&](std::uint8_t modifier, std::string_view name) {
    if ((hotkey->modifiers & modifier) != 0) label.append(name).append("+");
  };
  add_if(MOD_CONTROL, "Ctrl");
  add_if(MOD_COMMAND, "Super");
  add_if(MOD_OPTION, "Alt");
  add_if(MOD_SHIFT, "Shift");
  // Each modifier has already added its own "+", so the key follows directly and a lone "F5" stays
  // "F5".
  label.append(key_label(hotkey->key));
  return label;
}

}  // namespace quorvel::app_lib::hotkeys
