/*
 * Keeps each hotkey paired with the text that produced it, so a fallback replaces both together.
 */
#include "hotkeys/binding.h"

#include <fmt/format.h>

#include "base/bug.h"

namespace quorvel::app_lib::hotkeys {

HotkeyBinding parse_hotkey_or(std::string_view text, std::string_view default_text) {
  if (std::optional<Hotkey> parsed = parse_accelerator(text)) return {*parsed, std::string(text)};
  std::optional<Hotkey> fallback = parse_accelerator(default_text);
  if (!fallback) raise_bug(fmt::format("默认快捷键「{}」解析不了,必是 bug", default_text));
  return {*fallback, std::string(default_text)};
}

HotkeyPair default_hotkeys() {
  // The default serves as its own fallback, so one that fails to parse ends in raise_bug.
  return {parse_hotkey_or(DEFAULT_CAPTURE_ACCEL, DEFAULT_CAPTURE_ACCEL),
          parse_hotkey_or(DEFAULT_NOTEBOOK_ACCEL, DEFAULT_NOTEBOOK_ACCEL)};
}

}  // namespace quorvel::app_lib::hotkeys
