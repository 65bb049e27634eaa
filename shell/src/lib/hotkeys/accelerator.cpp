// The accelerator parser and its table of key names.
#include <string>
#include <unordered_map>
#include <utility>

#include "hotkeys/hotkey.h"

namespace quorvel::app_lib::hotkeys {
namespace {

// The codes besides the numbered runs (letters, digits, F-keys and keypad
// digits are generated in build_codes).
constexpr std::string_view NAMED_CODES[] = {
    "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter",
    "NumpadEqual",
    "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert",
    "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    "PrintScreen", "ScrollLock", "Pause", "NumLock", "CapsLock", "ContextMenu",
    "Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote",
    "Comma", "Period", "Slash",
    "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute",
    "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious",
};

// Short forms accepted beside the codes, in lower case: the arrow keys
// without "Arrow" (as the settings page writes them) and the names other
// toolkits give a few keys. "Num0" to "Num9" for the keypad digits are added
// in build_names.
constexpr std::pair<std::string_view, std::string_view> SHORT_FORMS[] = {
    {"up", "ArrowUp"},
    {"down", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"esc", "Escape"},
    {"return", "Enter"},
    {"del", "Delete"},
    {"ins", "Insert"},
    {"pgup", "PageUp"},
    {"pgdn", "PageDown"},
    {"volumeup", "AudioVolumeUp"},
    {"volumedown", "AudioVolumeDown"},
    {"volumemute", "AudioVolumeMute"},
};

// Punctuation typed as itself names the key that carries it unshifted.
constexpr std::pair<char, std::string_view> PUNCTUATION[] = {
    {'`', "Backquote"},
    {'-', "Minus"},
    {'=', "Equal"},
    {'[', "BracketLeft"},
    {']', "BracketRight"},
    {'\\', "Backslash"},
    {';', "Semicolon"},
    {'\'', "Quote"},
    {',', "Comma"},
    {'.', "Period"},
    {'/', "Slash"},
};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> build_codes() {
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Digit") + c);
  for (int n = 1; n <= 24; ++n) codes.push_back("F" + std::to_string(n));
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Numpad") + c);
  for (std::string_view code : NAMED_CODES) codes.emplace_back(code);
  return codes;
}

// Lower-case name (code, short form or single character) → canonical code.
std::unordered_map<std::string, std::string> build_names() {
  std::unordered_map<std::string, std::string> names;
  for (const std::string& code : all_key_codes()) names.emplace(ascii_lower(code), code);
  for (auto [name, code] : SHORT_FORMS) names.emplace(std::string(name), std::string(code));
  for (char c = '0'; c <= '9'; ++c) names.emplace(std::string("num") + c, std::string("Numpad") + c);
  for (char c = 'a'; c <= 'z'; ++c) {
    names.emplace(std::string(1, c), std::string("Key") + static_cast<char>(c - 'a' + 'A'));
  }
  for (char c = '0'; c <= '9'; ++c) names.emplace(std::string(1, c), std::string("Digit") + c);
  for (auto [c, code] : PUNCTUATION) names.emplace(std::string(1, c), std::string(code));
  return names;
}

std::optional<std::uint8_t> modifier_named(const std::string& lower) {
  if (lower == "cmd" || lower == "command" || lower == "super" || lower == "cmdorctrl" ||
      lower == "cmdorcontrol" || lower == "commandorctrl" || lower == "commandorcontrol") {
    return MOD_COMMAND;
  }
  if (lower == "alt" || lower == "option") return MOD_OPTION;
  if (lower == "ctrl" || lower == "control") return MOD_CONTROL;
  if (lower == "shift") return MOD_SHIFT;
  return std::nullopt;
}

const std::string* key_named(const std::string& lower) {
  static const std::unordered_map<std::string, std::string> names = build_names();
  auto found = names.find(lower);
  return found == names.end() ? nullptr : &found->second;
}

}  // namespace

const std::vector<std::string>& all_key_codes() {
  static const std::vector<std::string> codes = build_codes();
  return codes;
}

std::optional<Hotkey> parse_accelerator(std::string_view text) {
  Hotkey hotkey;
  bool has_key = false;
  for (;;) {
    size_t plus = text.find('+');
    std::string_view piece = trim(text.substr(0, plus));
    // Nothing may follow the key, and "++" or a "+" at either end leaves
    // an empty piece.
    if (piece.empty() || has_key) return std::nullopt;
    std::string lower = ascii_lower(piece);
    if (std::optional<std::uint8_t> modifier = modifier_named(lower)) {
      hotkey.modifiers |= *modifier;
    } else if (const std::string* code = key_named(lower)) {
      hotkey.key = *code;
      has_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  if (!has_key) return std::nullopt;
  return hotkey;
}

}  // namespace quorvel::app_lib::hotkeys
