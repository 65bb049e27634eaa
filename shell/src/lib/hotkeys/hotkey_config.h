// ".hotkeys.json" in the application config directory: the accelerator
// texts of the two hotkeys. Written only when the user changes a hotkey,
// always in this exact form (four lines, no line break at the end):
//
//   {
//     "capture": "Cmd+Alt+N",
//     "notebook": "Cmd+Alt+M"
//   }
//
// The strings are JSON-escaped; characters outside ASCII stay UTF-8 bytes,
// not \u escapes. A file that can't be used means both defaults, so a
// damaged file never keeps the program from starting.
//
// Stateless; safe from any thread for different files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hotkeys/binding.h"

namespace quorvel::app_lib::hotkeys {

inline constexpr const char* HOTKEYS_FILE_NAME = ".hotkeys.json";

struct HotkeyConfig {
  std::string capture{DEFAULT_CAPTURE_ACCEL};
  std::string notebook{DEFAULT_NOTEBOOK_ACCEL};
  friend bool operator==(const HotkeyConfig&, const HotkeyConfig&) = default;
};

// The file in the config directory; none when there is no config directory.
std::optional<std::filesystem::path> hotkeys_path(const std::optional<std::filesystem::path>& config_dir);

// The file's text read strictly: an object whose members "capture" and
// "notebook" are both strings (other members are ignored), or an array of
// exactly two strings, capture first. A member given twice at the top
// level, text after the value other than white space, or any other fault:
// none.
std::optional<HotkeyConfig> read_hotkey_config(std::string_view text);

// The file's exact bytes for the config.
std::string hotkey_config_text(const HotkeyConfig& config);

// The config in the file; the defaults when there is no path, or the file
// is missing, unreadable or unusable. Never fails.
HotkeyConfig load_hotkey_config(const std::optional<std::filesystem::path>& file);

// No path: writes nothing and succeeds. Else creates the directory with its
// missing parents and replaces the file as a whole (see replace_file.h), so
// an interrupted save leaves the old file as it was.
Status save_hotkey_config(const std::optional<std::filesystem::path>& file, const HotkeyConfig& config);

}  // namespace quorvel::app_lib::hotkeys
